# What `cmake --install <tree> --prefix <dir>` lays out. Everything a user
# runs lands in one folder, <dir>/lib/tarvo: the configuration library looks
# for plug-ins, their descriptors and configuration files and "Quorvane.conf"
# in its own directory, and the client library starts cardhub from there.
# The installed libraries find each other through the run path $ORIGIN; the
# PKCS#11 module also through its folder's absolute path, and p11-kit finds
# the module through <dir>/share/p11-kit/modules/tarvo.module.
set(QV_INSTALL_DIR lib/tarvo CACHE STRING "Folder below the prefix for the service, libraries and plug-ins")

set(installed_libraries qvcfgl sync kpx certcodec hubclient tarvopkcs11)
set(installed_plugins pcscplug tarvocardplugin tarvoappplugin tarvoappletplugin)
set(installed_targets cardhub)
foreach(target IN LISTS installed_libraries installed_plugins)
  # A ThreadSanitizer tree leaves some components out.
  if(TARGET ${target})
    list(APPEND installed_targets ${target})
  endif()
endforeach()
set_target_properties(${installed_targets} PROPERTIES INSTALL_RPATH "\$ORIGIN")
install(TARGETS ${installed_targets}
  RUNTIME DESTINATION ${QV_INSTALL_DIR}
  LIBRARY DESTINATION ${QV_INSTALL_DIR})

# Applications load a PKCS#11 module through links in folders of their own,
# and the loader takes $ORIGIN from the folder of the path it was given, the
# link's: the module's run path names its folder by the absolute path too,
# after $ORIGIN, so that a tree moved as a whole still loads its own
# libraries. The prefix is known only when installing (--prefix), and the
# path may be longer than the room the build left in the file's string
# table, which patchelf makes. The modification time stays the one the
# installation gave, so that a second installation leaves the tree as it was.
if(TARGET tarvopkcs11)
  find_program(QV_PATCHELF patchelf)
  install(CODE "
    set(folder \"${QV_INSTALL_DIR}\")
    if(NOT IS_ABSOLUTE \"\${folder}\")
      set(folder \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
    endif()
    set(module \"\$ENV{DESTDIR}\${folder}/$<TARGET_FILE_NAME:tarvopkcs11>\")
    if(NOT EXISTS \"${QV_PATCHELF}\")
      message(FATAL_ERROR \"patchelf is needed to install \${module} (Debian package patchelf)\")
    endif()
    # A module already up to date is left alone: processes may have it mapped.
    execute_process(COMMAND \"${QV_PATCHELF}\" --print-rpath \"\${module}\"
      OUTPUT_VARIABLE current OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed AND NOT current STREQUAL \"\\\$ORIGIN:\${folder}\")
      message(STATUS \"Set runtime path of \\\"\${module}\\\" to \\\"\\\$ORIGIN:\${folder}\\\"\")
      file(TIMESTAMP \"\${module}\" installed \"%s\" UTC)
      execute_process(COMMAND \"${QV_PATCHELF}\" --set-rpath \"\\\$ORIGIN:\${folder}\" \"\${module}\"
        RESULT_VARIABLE failed)
      if(NOT failed)
        execute_process(COMMAND touch -d @\${installed} \"\${module}\" RESULT_VARIABLE failed)
      endif()
    endif()
    if(failed)
      message(FATAL_ERROR \"The run path of \${module} could not be set\")
    endif()
  ")
endif()

# Each plug-in's descriptor and configuration file, from the folder beside
# its sources. The loader refuses files that group or others may write.
set(plugin_files
  src/cardlayer/TarvoCardPlugin/conf/tarvocardplugin.plugin
  src/cardlayer/TarvoCardPlugin/conf/tarvocardplugin.conf
  src/cardlayer/TarvoAppPlugin/conf/tarvoappplugin.plugin
  src/cardlayer/TarvoAppPlugin/conf/tarvoappplugin.conf
  src/cardlayer/TarvoAppletPlugin/conf/tarvoappletplugin.plugin)
foreach(file IN LISTS plugin_files)
  get_filename_component(plugin ${file} NAME_WE)
  if(TARGET ${plugin})
    install(FILES ${file} DESTINATION ${QV_INSTALL_DIR}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()

# The main configuration file holds the user's settings: one already there
# is kept.
install(CODE "
  set(conf \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_DIR}/Quorvane.conf\")
  if(EXISTS \"\${conf}\")
    message(STATUS \"Kept: \${conf}\")
  else()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_DIR}\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES \"${CMAKE_SOURCE_DIR}/conf/Quorvane.conf\")
  endif()
")

# p11-kit's module file, naming the installed module by its absolute path.
# Rewritten only when its text changes.
if(TARGET tarvopkcs11)
  install(CODE "
    set(folder \"${QV_INSTALL_DIR}\")
    if(NOT IS_ABSOLUTE \"\${folder}\")
      set(folder \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
    endif()
    set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/p11-kit/modules/tarvo.module\")
    set(text \"# The Tarvo PKCS#11 module, for p11-kit (pkcs11.conf(5)).\\nmodule: \${folder}/$<TARGET_FILE_NAME:tarvopkcs11>\\n\")
    set(old \"\")
    if(EXISTS \"\${file}\")
      file(READ \"\${file}\" old)
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
    if(old STREQUAL text)
      message(STATUS \"Up-to-date: \${file}\")
    else()
      message(STATUS \"Installing: \${file}\")
      file(WRITE \"\${file}\" \"\${text}\")
      file(CHMOD \"\${file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  ")
endif()
