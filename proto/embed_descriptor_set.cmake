# Runs protoc on one root .proto and writes the descriptor set (imports
# included, with source information) as a C++ byte array.
#
#   cmake -DPROTOC=.. -DPROTO_PATH=.. -DWKT_PATH=.. -DROOT=all.proto -DDESC_OUT=x.desc
#         -DCPP_OUT=x.cpp -DSYMBOL=kName [-DSOURCE_INFO=OFF] -P embed_descriptor_set.cmake
#
# Defines `const unsigned char <SYMBOL>[]` and `const std::size_t <SYMBOL>Size`
# in namespace corvanta::proto (declared in proto/descriptor_sets.h).

if(NOT DEFINED SOURCE_INFO OR SOURCE_INFO)
  set(_source_info --include_source_info)
else()
  set(_source_info)
endif()
execute_process(
  COMMAND ${PROTOC} -I${PROTO_PATH} -I${WKT_PATH} --include_imports ${_source_info}
          --descriptor_set_out=${DESC_OUT} ${PROTO_PATH}/${ROOT}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
# A root file that only gathers others has every import "unused" by design.
string(REGEX REPLACE "[^\n]*: warning: Import [^\n]* is unused\\.\n?" "" err "${err}")
if(NOT "${out}${err}" STREQUAL "")
  message(NOTICE "${out}${err}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "protoc failed on ${ROOT} (${rc})")
endif()

file(READ ${DESC_OUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line (CMake regexes have no counted repetition).
set(b "0x[0-9a-f][0-9a-f],")
string(REGEX REPLACE "(${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b})" "\\1\n" bytes
       "${bytes}")

file(WRITE ${CPP_OUT}.tmp
"// Generated from ${ROOT} by embed_descriptor_set.cmake; do not edit.
#include \"proto/descriptor_sets.h\"

namespace corvanta::proto {

extern const unsigned char ${SYMBOL}[] = {
${bytes}
};
extern const std::size_t ${SYMBOL}Size = ${size};

}  // namespace corvanta::proto
")
file(RENAME ${CPP_OUT}.tmp ${CPP_OUT})
