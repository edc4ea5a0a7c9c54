# Turns the page template into a C++ source holding it as one raw string, so the page
# is edited as a real .html file and still needs no file at run time.
#   cmake -DINPUT=index.html -DOUTPUT=report_template_text.cc -P embed_template.cmake
file(READ "${INPUT}" text)
set(delimiter "QBPAGE")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string terminator )${delimiter}\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_template.cmake: edit the template, not this file.\n"
  "#include \"report/report_template.h\"\n\n"
  "namespace quillbeam::report {\n\n"
  "const std::string_view REPORT_PAGE_TEMPLATE = R\"${delimiter}(${text})${delimiter}\";\n\n"
  "}  // namespace quillbeam::report\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
