// Escaping for every value the report page takes from the profiled program (command
// line, job id, host facts, timeline titles and file names).
#pragma once

#include <string>
#include <string_view>

namespace quillbeam::report {

// The five characters that can end a text or an attribute value or start markup become
// "&quot;", "&amp;", "&#x27;", "&lt;" and "&gt;"; everything else is copied unchanged.
// The apostrophe is written numerically because "&apos;" is not HTML 4 and some
// consumers of saved pages still read it as text.
std::string html_escape(std::string_view text);

}  // namespace quillbeam::report
