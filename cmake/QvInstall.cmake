# What `cmake --install <tree> --prefix <dir>` lays out. Everything a user
# runs lands in one folder, <dir>/lib/tarvo: the configuration library looks
# for plug-ins, their descriptors and configuration files and "Quorvane.conf"
# in its own directory, and the client library starts cardhub from there.
# The installed libraries find each other through the run path $ORIGIN.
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
