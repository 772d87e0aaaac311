# Runs asn1c on the module text and writes its C code, adjusted for this
# library, into OUT_DIR. Called by the build (cmake -P), never at configure.
#   -DASN1C=... -DMODULE=... -DWORK_DIR=... -DOUT_DIR=... -DSTAMP=...
#   -DALLOC_PREFIX=... (the allocator functions: PREFIX_calloc, _malloc,
#    _realloc, _free) -DTYPE_PREFIX=... (the module's type names begin with
#    TYPE_PREFIX-) [-DLOWER_PREFIX=ON: the records are named prefix_...]
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR} ${OUT_DIR})
execute_process(
  COMMAND ${ASN1C} -fcompound-names -fno-include-deps ${MODULE}
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "asn1c failed on ${MODULE}:\n${output}")
endif()

# Replaces one piece of the current file's text, failing when it is not
# there (a different asn1c would need another look).
macro(qv_patch old new)
  string(REPLACE "${old}" "${new}" patched "${text}")
  if(patched STREQUAL text)
    message(FATAL_ERROR "${name}: the code to mend was not found; asn1c's support code changed")
  endif()
  set(text "${patched}")
endmacro()

file(GLOB generated RELATIVE ${WORK_DIR} ${WORK_DIR}/*.c ${WORK_DIR}/*.h)
list(REMOVE_ITEM generated converter-sample.c)
foreach(name IN LISTS generated)
  file(READ ${WORK_DIR}/${name} text)
  if(LOWER_PREFIX)
    # The records keep the module's spelling of their names (asn1_...),
    # which an ASN.1 type reference cannot start with.
    string(TOLOWER "${TYPE_PREFIX}" lower)
    string(REPLACE "${TYPE_PREFIX}_" "${lower}_" text "${text}")
  endif()
  # A C++ keyword as a member name would keep the records out of C++ code;
  # asn1c already renames class, not, and, or but not this one.
  string(REGEX REPLACE "([^A-Za-z0-9_\"])private([^A-Za-z0-9_\"])" "\\1Private\\2" text "${text}")
  if(name STREQUAL "asn_internal.h")
    # Every block the support code allocates goes through the library's
    # allocator, which wipes it before it is freed and counts it to the
    # codec context that is active on the thread.
    set(p ${ALLOC_PREFIX})
    string(REGEX REPLACE "#define[ \t]+CALLOC\\(nmemb, size\\)[^\n]*\n"
      "void *${p}_calloc(size_t nmemb, size_t size);\nvoid *${p}_malloc(size_t size);\nvoid *${p}_realloc(void *block, size_t size);\nvoid ${p}_free(void *block);\n#define CALLOC(nmemb, size) ${p}_calloc(nmemb, size)\n"
      text "${text}")
    string(REGEX REPLACE "#define[ \t]+MALLOC\\(size\\)[^\n]*\n" "#define MALLOC(size) ${p}_malloc(size)\n" text "${text}")
    string(REGEX REPLACE "#define[ \t]+REALLOC\\(oldptr, size\\)[^\n]*\n" "#define REALLOC(oldptr, size) ${p}_realloc(oldptr, size)\n" text "${text}")
    string(REGEX REPLACE "#define[ \t]+FREEMEM\\(ptr\\)[^\n]*\n" "#define FREEMEM(ptr) ${p}_free(ptr)\n" text "${text}")
    foreach(mapped calloc malloc realloc free)
      if(NOT text MATCHES "${p}_${mapped}\\(")
        message(FATAL_ERROR "asn_internal.h: the ${mapped} macro was not found; asn1c's support code changed")
      endif()
    endforeach()
  endif()
  # Faults of asn1c 0.9.28's support code, mended where they are:
  if(name STREQUAL "INTEGER.c")
    # shifting a negative long is undefined behaviour; do it unsigned.
    qv_patch("l = (l << 8) | *b;" "l = (long)(((unsigned long)l << 8) | *b);")
  elseif(name STREQUAL "constr_CHOICE.c")
    # a tagged CHOICE asked only for its size measured its member twice, so
    # the cost doubled with every nested tagged CHOICE (conditions of PDU 5
    # nest); answer the size as soon as it is known.
    qv_patch("\t\tcomputed_size += ret;\n\t}"
      "\t\tcomputed_size += ret;\n\t\tif(!cb) {\n\t\t\terval.encoded += computed_size;\n\t\t\tASN__ENCODED_OK(erval);\n\t\t}\n\t}")
  elseif(name STREQUAL "ber_decoder.c")
    # an explicit tag around an untagged CHOICE was accepted in primitive
    # form, its content then read as the CHOICE's TLV: a value that decoded
    # and could not be encoded again (found by the fuzzer). An explicit tag
    # holds a TLV, so it is constructed.
    qv_patch("\t\tif(tagno < (td->tags_count - 1)) {" "\t\tif(tagno < 0 || tagno < (td->tags_count - 1)) {")
  elseif(name STREQUAL "ber_tlv_length.c")
    # a long length overflowed a signed shift before its size was checked.
    qv_patch("\t\t\tlen = (len << 8) | *buf;" "\t\t\tlen = (ber_tlv_len_t)(((size_t)len << 8) | *buf);")
  elseif(name STREQUAL "OCTET_STRING.c")
    # a BIT STRING's count of unused bits was used as a shift before anyone
    # checked it is 0 to 7.
    qv_patch("\t\tst->buf[st->size-1] &= 0xff << st->bits_unused;"
      "\t\tif(st->bits_unused < 0 || st->bits_unused > 7)\n\t\t\tRETURN(RC_FAIL);\n\t\tst->buf[st->size-1] &= 0xff << st->bits_unused;")
  endif()
  if(name MATCHES "^constr_(SEQUENCE|CHOICE)\\.c$")
    # the codec wrote what it learned into the shared type tables while it
    # checked constraints, a race between threads (contexts share nothing).
    qv_patch("\t\t\telm->memb_constraints = elm->type->check_constraints;\n" "")
  elseif(name STREQUAL "constr_SET_OF.c")
    qv_patch("\tif(!elm->memb_constraints)\n\t\telm->memb_constraints = elm->type->check_constraints;\n" "")
  elseif(name STREQUAL "ber_tlv_tag.c")
    # the text of a tag, made for debug messages on every tag the encoder
    # writes, went into one buffer for all threads.
    qv_patch("\tstatic char buf[sizeof(\"[APPLICATION ]\") + 32];"
      "\tstatic __thread char buf[sizeof(\"[APPLICATION ]\") + 32];")
  endif()
  # asn1c's -fwide-types would turn every INTEGER of the module into an
  # INTEGER_t; only the components named here can exceed a long (a
  # certificate's serial number has up to 20 content octets), so only they
  # are changed: the member's type in the record and its type table.
  string(REPLACE "," ";" wide_list "${WIDE_INTEGERS}")
  foreach(wide IN LISTS wide_list)
    string(REGEX REPLACE "^([^.]+)\\.(.+)$" "\\1" wide_type "${wide}")
    string(REGEX REPLACE "^([^.]+)\\.(.+)$" "\\2" wide_member "${wide}")
    string(REPLACE "-" "_" wide_ctype "${wide_type}")
    if(name STREQUAL "${wide_type}.h")
      string(REGEX REPLACE "\tlong\t([ *])${wide_member}([\t;])" "\tINTEGER_t\t\\1${wide_member}\\2" patched "${text}")
      if(patched STREQUAL text)
        message(FATAL_ERROR "${name}: the native INTEGER ${wide_member} was not found")
      endif()
      set(text "${patched}")
      qv_patch("/* Including external dependencies */\n" "/* Including external dependencies */\n#include <INTEGER.h>\n")
    elseif(name STREQUAL "${wide_type}.c")
      string(REGEX REPLACE "(offsetof\\(struct ${wide_ctype}, ${wide_member}\\),[^}]*)&asn_DEF_NativeInteger,"
        "\\1&asn_DEF_INTEGER," patched "${text}")
      if(patched STREQUAL text)
        message(FATAL_ERROR "${name}: the native INTEGER ${wide_member} was not found")
      endif()
      set(text "${patched}")
    endif()
  endforeach()
  if(name MATCHES "^${TYPE_PREFIX}-.*\\.c$" AND text MATCHES "_1_inherit_TYPE_descriptor")
    # A type defined as another (the two VisibleStrings) copied its base's
    # functions into its table on first use, from any thread, and with them
    # the base's constraint check, so that the size bound was lost once a
    # record had been decoded first. The type keeps its own check, and the
    # copy is made once, when the program loads.
    string(REGEX MATCH "([A-Za-z0-9_]+)_1_inherit_TYPE_descriptor" found "${text}")
    set(type "${CMAKE_MATCH_1}")
    string(REGEX MATCH "td->check_constraints = asn_DEF_([A-Za-z0-9_]+)\\.check_constraints;" found "${text}")
    set(base "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "(_inherit_TYPE_descriptor\\(asn_TYPE_descriptor_t \\*td\\) {\n[^}]*)\ttd->check_constraints = asn_DEF_${base}\\.check_constraints;\n"
      "\\1" patched "${text}")
    if(base STREQUAL "" OR patched STREQUAL text)
      message(FATAL_ERROR "${name}: the inherited constraint check was not found; asn1c's support code changed")
    endif()
    set(text "${patched}")
    string(REPLACE "\t/* Replace with underlying type checker */\n\ttd->check_constraints = asn_DEF_${base}.check_constraints;\n\treturn td->check_constraints("
      "\treturn asn_DEF_${base}.check_constraints(" text "${text}")
    string(APPEND text "\n__attribute__((constructor)) static void\n${type}_load(void) {\n\t${type}_1_inherit_TYPE_descriptor(&asn_DEF_${type});\n}\n")
  endif()
  file(WRITE ${OUT_DIR}/${name}.tmp "${text}")
  file(COPY_FILE ${OUT_DIR}/${name}.tmp ${OUT_DIR}/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT_DIR}/${name}.tmp)
endforeach()
file(TOUCH ${STAMP})
