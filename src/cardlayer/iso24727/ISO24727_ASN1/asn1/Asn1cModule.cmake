# The build step shared by the project's asn1c modules: asn1c turns a module
# text into C in the build tree (GenerateModule.cmake, run at build time),
# compiled quietly into an object library NAME. The module's own choices are
# parameters:
#   MODULE        the module text
#   TYPE_PREFIX   every type of the module is named TYPE_PREFIX-...
#   LOWER_PREFIX  the records are named with the prefix in lower case
#   ALLOC_PREFIX  asn1c's allocation goes to ALLOC_PREFIX_calloc, _malloc,
#                 _realloc and _free (the shared pool, src/Allocator.cpp)
#   SUPPORT       asn1c's support files the module needs (without .c/.h)
#   WIDE_INTEGERS INTEGER components held as INTEGER_t (content octets of
#                 any length) instead of a native long, named Type.component
#                 (e.g. P15-X509CertificateAttributes.serialNumber); the
#                 rest of the module keeps its native integers
# Sets NAME_GEN_DIR (the generated headers) in the caller's scope, and
# QV_ASN1_SHARED_SOURCES there: the module-independent sources each library
# compiles with its own QV_ASN1_NAMESPACE and QV_ASN1_ALLOC_PREFIX.
find_program(ASN1C_PROGRAM asn1c REQUIRED)
set(QV_ASN1_SHARED_DIR ${CMAKE_CURRENT_LIST_DIR}/../src)

function(qv_asn1c_module NAME)
  cmake_parse_arguments(A "LOWER_PREFIX" "MODULE;TYPE_PREFIX;ALLOC_PREFIX" "SUPPORT;WIDE_INTEGERS" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_MODULE})

  # asn1c writes one .c/.h pair per type of the module (a parameterised type
  # holds all its instances) and copies the support code the types need;
  # the build has to know every file in advance.
  file(STRINGS ${A_MODULE} type_lines REGEX "^${A_TYPE_PREFIX}-[A-Za-z0-9-]+( *{[^}]*})? ::=")
  set(outputs)
  foreach(line IN LISTS type_lines)
    string(REGEX REPLACE "^(${A_TYPE_PREFIX}-[A-Za-z0-9-]+).*" "\\1" type "${line}")
    list(APPEND outputs ${gen_dir}/${type}.c ${gen_dir}/${type}.h)
  endforeach()
  foreach(name IN LISTS A_SUPPORT)
    list(APPEND outputs ${gen_dir}/${name}.c ${gen_dir}/${name}.h)
  endforeach()
  foreach(name asn_application asn_codecs asn_internal asn_system)
    list(APPEND outputs ${gen_dir}/${name}.h)
  endforeach()

  set(generator ${QV_ASN1_SHARED_DIR}/../asn1/GenerateModule.cmake)
  # A list would split the command's argument; the script splits at commas.
  string(REPLACE ";" "," wide "${A_WIDE_INTEGERS}")
  add_custom_command(
    OUTPUT ${outputs} ${CMAKE_CURRENT_BINARY_DIR}/asn1c.stamp
    COMMAND ${CMAKE_COMMAND} -DASN1C=${ASN1C_PROGRAM} -DMODULE=${A_MODULE}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/asn1c-work -DOUT_DIR=${gen_dir}
      -DSTAMP=${CMAKE_CURRENT_BINARY_DIR}/asn1c.stamp -DALLOC_PREFIX=${A_ALLOC_PREFIX}
      -DTYPE_PREFIX=${A_TYPE_PREFIX} -DLOWER_PREFIX=${A_LOWER_PREFIX} -DWIDE_INTEGERS=${wide}
      -P ${generator}
    DEPENDS ${A_MODULE} ${generator}
    COMMENT "asn1c: generating the ${NAME} codec"
    VERBATIM)

  set(c_sources ${outputs})
  list(FILTER c_sources INCLUDE REGEX "\\.c$")
  # The generated code is third-party style C: built without our warning set
  # and kept quiet, so that its warnings do not hide ours.
  add_library(${NAME} OBJECT ${c_sources})
  target_include_directories(${NAME} PRIVATE ${gen_dir})
  target_compile_options(${NAME} PRIVATE -w -include ${QV_ASN1_SHARED_DIR}/../asn1/NoDebug.h)
  set_target_properties(${NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(${NAME}_GEN_DIR ${gen_dir} PARENT_SCOPE)
  set(QV_ASN1_SHARED_SOURCES ${QV_ASN1_SHARED_DIR}/Allocator.cpp ${QV_ASN1_SHARED_DIR}/Definite.cpp PARENT_SCOPE)
  set(QV_ASN1_SHARED_INCLUDE ${QV_ASN1_SHARED_DIR} PARENT_SCOPE)
endfunction()
