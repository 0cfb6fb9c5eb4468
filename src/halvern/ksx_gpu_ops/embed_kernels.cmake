# Writes the CUDA C kernel texts into a header as byte arrays, so the module
# carries exactly the bytes of kernels/*.cu. Run at build time:
#   cmake -DOUTPUT=<header> -DINPUTS=<a.cu;b.cu;...> -P embed_kernels.cmake
set(body "// Generated from the kernels/*.cu files at build time; do not edit.\n#pragma once\n\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(stem ${input} NAME_WE)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
  string(APPEND body "inline constexpr char kKernelText_${stem}[${size}] = {\n  ${bytes}\n};\n\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
