/*
 * Renders the HTML report page from a filled ReportTemplate and checks the resulting string:
 * facts, escaping, timeline entries, flame graph blocks, links and embedded libraries. Tests start
 * from sample_values(), change the fields they care about and call render_report_page, leaving at
 * once if it returned an error because later checks dereference the result. Where the bundled CSS
 * and scripts could disturb a search, it runs on the output of without_libraries() instead of the
 * whole page. Expected markup is compared as literal text, so attribute order and spacing in the
 * template matter here.
 */
#include "report/report_template.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quillbeam::report {
namespace {

// Counts occurrences that don't overlap: each search resumes after the end of the last match, so
// "aa" is found once in "aaa". The needle must not be empty, since the position would then never
// advance.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The page without the libraries it carries, whose own text is none of the template's.
std::string without_libraries(std::string page) {
  // Each library is looked up by its exact text, so a copy that was escaped or altered on its way
  // into the page is reported here. Only the first occurrence is cut out.
  for (std::string_view library : {REPORT_FOUNDATION_CSS, REPORT_JQUERY_JS, REPORT_FOUNDATION_JS}) {
    const auto at = page.find(library);
    // EXPECT rather than ASSERT, because the ASSERT macros can't be used in a function that
    // returns a value. The check below then keeps npos away from erase(), which would throw.
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) page.erase(at, library.size());
  }
  return page;
}

// Sets every fact to a different value, so a value that lands in the wrong place is noticed.
// Timelines are not set; tests that need entries add them.
ReportTemplate sample_values() {
  ReportTemplate values;
  values.command = "python3.7 job.py --rows 10";
  values.finished = "2022-11-01T09:30:05.250000Z";
  values.job_id = "nightly-42";
  values.started = "2022-11-01T09:00:00.000000Z";
  values.cpus = 4;
  values.python_version = "3.7.16 (default, Jan  1 2023, 00:00:00) [GCC 12.2.0]";
  values.os = "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)";
  values.hostname = "batch-7";
  return values;
}

// What the template puts inside the scrolling timeline view.
std::string timeline_view(const std::string& page) {
  const std::string start = "<div id=\"timelineView\" style=\"position: relative;\">";
  const auto from = page.find(start);
  // The next section after the timelines.
  const auto to = page.find("<h2>", from);
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  // Takes what lies between the opening tag and the next heading. The nested rfind calls then walk
  // back over three closing tags, each starting one character before the tag found last: in
  // "A</div></div></div>" they hit positions 13, 7 and 1, which leaves "A".
  std::string view = page.substr(from + start.size(), to - from - start.size());
  // Drop the closing tags of the view, the viewport and the block.
  return view.substr(0, view.rfind("</div>", view.rfind("</div>", view.rfind("</div>") - 1) - 1));
}

// Makes the comparison independent of the template's indentation: whitespace between two tags goes
// first, then whitespace at both ends. Spaces within an element's text stay, as in "Thread 1
// (MainThread)".
std::string squeeze(const std::string& html) {
  return std::regex_replace(std::regex_replace(html, std::regex(R"(>\s+<)"), "><"), std::regex(R"(^\s+|\s+$)"), "");
}

TEST(ReportPage, ShowsTheJobAndSystemFacts) {
  auto page = render_report_page(sample_values());
  ASSERT_TRUE(page) << page.error().chain();
  // Each value is searched together with its label or element id, so swapping two of them, such as
  // the start and finish times, fails. The version and the 47ms interval are not set by
  // sample_values(); this list has to follow when the report code changes them.
  const std::vector<std::string> expected = {
      "<title>Quillbeam Profiling Report (2022-11-01T09:30:05.250000Z)</title>",
      "<h1>Quillbeam Performance + Memory Profiling</h1>",
      "<h2>Job and system info</h2>",
      "<code>quillbeam</code> version: <span id=\"quillbeamVersion\">2022.11.1</span></p>",
      "Job ID: <code id=\"jobId\">nightly-42</code>",
      "Job started: <span id=\"jobStarted\">2022-11-01T09:00:00.000000Z</span>",
      "Job finished: <span id=\"jobFinished\">2022-11-01T09:30:05.250000Z</span>",
      "Command: <code id=\"command\">python3.7 job.py --rows 10</code>",
      "Hostname: <span id=\"hostname\">batch-7</span>",
      "Python version: <span id=\"pythonVersion\">3.7.16 (default, Jan  1 2023, 00:00:00) [GCC 12.2.0]</span>",
      "OS: <span id=\"os\">Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)</span>",
      "Available CPUs: <span id=\"cpus\">4</span>&nbsp;<small>(logical CPUs, including where relevant the impact "
      "of hyperthreading, schedaffinity, and cgroups/containers)</small>",
      "Each sample is ~47ms of runtime in a single thread that is alive at that moment time.",
  };
  for (const auto& fragment : expected) EXPECT_NE(page->find(fragment), std::string::npos) << fragment;
  // Every tag of the template was filled in.
  EXPECT_EQ(without_libraries(*page).find("{{"), std::string::npos);
}

TEST(ReportPage, EscapesEverythingTheProgramSupplies) {
  ReportTemplate values = sample_values();
  // Contains all five characters that need escaping in HTML text and attributes: both angle
  // brackets, both quotes and the ampersand.
  const std::string hostile = "<script>alert('x')</script> & \"q\"";
  // Spelled out by hand. Each character is escaped exactly once, so the ampersands that begin the
  // entities must not be escaped again.
  const std::string escaped = "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;q&quot;";
  values.job_id = "job " + hostile;
  values.command = "python3.7 -c " + hostile;
  values.hostname = hostile;
  values.python_version = hostile;
  values.os = hostile;
  values.started = hostile;
  values.finished = hostile;
  // One entry of each kind, because each is rendered with its own markup. The first path tries to
  // end its attribute and add an event handler; the second carries a single quote.
  values.timelines = {ProcessHeading{"Process " + hostile},
                      ThreadTimeline{"Thread " + hostile, "performance/x\"onload=\"alert(1).svg"},
                      NativeThreadsChart{"Native " + hostile, "performance/n'y.svg"}};

  auto page = render_report_page(values);
  ASSERT_TRUE(page) << page.error().chain();

  // The raw forms may not occur anywhere in the page, embedded libraries included.
  EXPECT_EQ(page->find("alert('x')"), std::string::npos);
  EXPECT_EQ(page->find("\"onload=\""), std::string::npos);
  EXPECT_EQ(page->find("<script>alert"), std::string::npos);
  EXPECT_NE(page->find("<code id=\"jobId\">job " + escaped + "</code>"), std::string::npos);
  EXPECT_NE(page->find("<code id=\"command\">python3.7 -c " + escaped + "</code>"), std::string::npos);
  EXPECT_NE(page->find("<title>Quillbeam Profiling Report (" + escaped + ")</title>"), std::string::npos);
  EXPECT_NE(page->find("data=\"performance/x&quot;onload=&quot;alert(1).svg\""), std::string::npos);
  EXPECT_NE(page->find("src=\"performance/n&#x27;y.svg\""), std::string::npos);
  // Seven facts (finished twice: title and line), three timeline titles (a chart also as alt text).
  EXPECT_EQ(count_of(*page, escaped), 12u);
}

// Values are inserted as plain text and not scanned again. A second pass over the output would
// replace the heading's {{job_id}} with the job ID. Braces have no meaning in HTML, so they appear
// exactly as given.
TEST(ReportPage, ValuesAreNeverReadAsTemplateTags) {
  ReportTemplate values = sample_values();
  // Covers an escaped tag, an unescaped one and a section start that has no matching end.
  values.job_id = "{{version}} {{{command}}} {{#timelines}}";
  values.timelines = {ProcessHeading{"{{job_id}}"}};
  auto page = render_report_page(values);
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_NE(page->find("<code id=\"jobId\">{{version}} {{{command}}} {{#timelines}}</code>"), std::string::npos);
  EXPECT_NE(page->find("<h4 class=\"timeline-headline\">{{job_id}}</h4>"), std::string::npos);
}

TEST(ReportPage, RendersEachKindOfTimelineEntryInOrder) {
  struct Case {
    std::vector<TimelineHTMLElement> timelines;
    std::string view;
  };
  // The expected strings have no whitespace between tags, since squeeze() removes it from the
  // rendered view before the two are compared.
  const std::string thread =
      "<h5 class=\"timeline-headline\">Thread 1 (MainThread)</h5><div class=\"svg-container\">"
      "<object type=\"image/svg+xml\" data=\"performance/thread-1.svg\" style=\"width: 100%;\"></object></div><hr>";
  // A chart is an image instead of an object and repeats its title as the alt text.
  const std::string chart =
      "<h5 class=\"timeline-headline\">libopenblas.so threads</h5><div class=\"svg-container-2\">"
      "<img src=\"performance/nativethreads-1.svg\" style=\"width: 100%; max-height: 288px;\" "
      "alt=\"libopenblas.so threads\"></div><hr>";
  // A heading brings its rule in front, while threads and charts end with theirs. A heading that
  // follows a chart therefore gives two rules in a row, as in the last case.
  const std::string heading = "<hr><h4 class=\"timeline-headline\">Process 1234</h4>";
  // An empty list must leave nothing at all in the view. The last case puts a chart before a
  // heading, so entries must come out in list order and not grouped by kind.
  const std::vector<Case> cases = {
      {{}, ""},
      {{ThreadTimeline{"Thread 1 (MainThread)", "performance/thread-1.svg"}}, thread},
      {{ProcessHeading{"Process 1234"}, ThreadTimeline{"Thread 1 (MainThread)", "performance/thread-1.svg"},
        NativeThreadsChart{"libopenblas.so threads", "performance/nativethreads-1.svg"}},
       heading + thread + chart},
      {{NativeThreadsChart{"libopenblas.so threads", "performance/nativethreads-1.svg"},
        ProcessHeading{"Process 1234"}},
       chart + heading},
  };
  for (const auto& c : cases) {
    ReportTemplate values = sample_values();
    values.timelines = c.timelines;
    auto page = render_report_page(values);
    ASSERT_TRUE(page) << page.error().chain();
    EXPECT_EQ(squeeze(timeline_view(*page)), c.view);
  }
}

// The sample values have no timeline entries, so finding these parts shows that they don't depend
// on any entry being present.
TEST(ReportPage, TimelineBlockAlwaysHasTheAxisAndTheSlider) {
  auto page = render_report_page(sample_values());
  ASSERT_TRUE(page);
  const std::vector<std::string> expected = {
      "<object type=\"image/svg+xml\" data=\"performance/timeline_axis.svg\"",
      "<div class=\"slider\" id=\"timelineSlider\" data-slider data-initial-start=\"0\" data-initial-end=\"100\">",
      "<input type=\"hidden\" id=\"timelineStartPercentage\">",
      "<input type=\"hidden\" id=\"timelineEndPercentage\">",
  };
  for (const auto& fragment : expected) EXPECT_NE(page->find(fragment), std::string::npos) << fragment;
  // Foundation's slider script uses this attribute name too, so the libraries are cut out before
  // counting the two handles, one for each end of the range.
  EXPECT_EQ(count_of(without_libraries(*page), "data-slider-handle"), 2u);
}

TEST(ReportPage, LinksAllFourFlameGraphsAndOpensOnlyTheNormalMemoryGraph) {
  auto page = render_report_page(sample_values());
  ASSERT_TRUE(page);
  // File stem and summary text of each graph, in the order in which the page must show them.
  const std::vector<std::pair<std::string, std::string>> graphs = {
      {"peak-memory", "Normal memory graph"},
      {"peak-memory-reversed", "Reversed memory graph"},
      {"performance", "Combined threads flamegraph"},
      {"performance-reversed", "Reversed threads flamegraph"},
  };
  std::size_t previous = 0;
  for (const auto& [name, summary] : graphs) {
    const auto at = page->find("<summary>" + summary + "</summary>");
    ASSERT_NE(at, std::string::npos) << summary;
    EXPECT_GT(at, previous) << summary;
    previous = at;
    // Searching backwards from the summary finds the nearest details element before it, and the
    // substring runs from that opening tag up to the summary.
    const std::string opening = page->substr(page->rfind("<details", at), at - page->rfind("<details", at));
    // Compares two booleans, so it fails both when the normal memory graph starts closed and when
    // one of the others starts open.
    EXPECT_EQ(opening.starts_with("<details open>"), name == "peak-memory") << name;
    // The script call refers to the object by its id, the file stem plus "-svg", so the call and
    // the object checked below must change together.
    EXPECT_NE(page->find("onclick=\"fullScreen('#" + name + "-svg')\">Full screen</button>", at), std::string::npos);
    EXPECT_NE(page->find("<a href=\"" + name + ".svg\" target=\"_blank\"><button class=\"button\">Open in new window",
                         at),
              std::string::npos);
    EXPECT_NE(page->find("<object type=\"image/svg+xml\" id=\"" + name + "-svg\" data=\"" + name +
                         ".svg\" style=\"width: 100%;\"></object>"),
              std::string::npos);
  }
  // The loop looks only at the four known graphs; these totals also catch an additional block or a
  // missing gap after one.
  EXPECT_EQ(count_of(*page, "<details open>"), 1u);
  EXPECT_EQ(count_of(*page, "</details>\n<br><br><br>"), 4u);
}

TEST(ReportPage, EveryLinkWithinThePageHasItsTarget) {
  auto page = render_report_page(sample_values());
  ASSERT_TRUE(page);
  // Kept in a named string because the regex iterators and their matches refer to its characters
  // and must not outlive it.
  const std::string own = without_libraries(*page);
  std::set<std::string> ids;
  // The whitespace in front is required so that attributes which merely end in "id" are not
  // collected as targets.
  const std::regex id(R"re(\sid="([^"]+)")re");
  for (auto it = std::sregex_iterator(own.begin(), own.end(), id); it != std::sregex_iterator(); ++it) {
    ids.insert((*it)[1]);
  }
  std::size_t links = 0;
  // Allows an empty target, so a bare "#" is matched as well. It then fails the lookup, because
  // every collected id has at least one character.
  const std::regex link(R"re(href="#([^"]*)")re");
  for (auto it = std::sregex_iterator(own.begin(), own.end(), link); it != std::sregex_iterator(); ++it, ++links) {
    EXPECT_TRUE(ids.count((*it)[1])) << "no element with id \"" << (*it)[1] << "\"";
  }
  // The page's own help links and the help's table of contents.
  EXPECT_GE(links, 10u);
  // Links stay within the report's own files (or write an email): it is read offline.
  EXPECT_FALSE(std::regex_search(own, std::regex(R"re(<a [^>]*href="(?!mailto:)[a-z]+:)re")));
  // Links that start with two slashes name another host without a scheme, so the pattern above
  // doesn't see them.
  EXPECT_FALSE(std::regex_search(own, std::regex(R"re(<a [^>]*href="//)re")));
}

TEST(ReportPage, CarriesItsLibrariesAndFetchesNothing) {
  auto page = render_report_page(sample_values());
  ASSERT_TRUE(page);
  // Each library sits whole, unescaped, in the element that runs or applies it.
  const std::vector<std::pair<std::string_view, std::string>> libraries = {
      {REPORT_FOUNDATION_CSS, "<style>"}, {REPORT_JQUERY_JS, "<script>"}, {REPORT_FOUNDATION_JS, "<script>"}};
  std::size_t previous = 0;
  for (const auto& [library, opening] : libraries) {
    // An empty string is found in any text, so without a minimum size the checks below could pass
    // for a library that was never embedded.
    ASSERT_GT(library.size(), 10000u);
    const auto at = page->find(library);
    ASSERT_NE(at, std::string::npos) << opening;
    // The characters directly before the library must be the bare opening tag, with no attribute
    // or line break in between.
    EXPECT_EQ(page->substr(at - opening.size(), opening.size()), opening);
    // jQuery before Foundation's script, which needs it.
    EXPECT_GT(at, previous);
    previous = at;
  }
  const std::string own = without_libraries(*page);
  // Looks at tags that load something by themselves and rejects http, https and scheme-relative
  // addresses. The libraries are removed first because addresses within their own text don't
  // count.
  EXPECT_FALSE(std::regex_search(own, std::regex(R"(<(script|link|img)[^>]*(src|href)="(https?:)?//)")));
  EXPECT_EQ(own.find("fetch("), std::string::npos);
}

}  // namespace
}  // namespace quillbeam::report
