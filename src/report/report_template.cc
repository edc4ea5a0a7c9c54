/*
 * Turns the values of a ReportTemplate into the finished HTML text of the page. The template is
 * parsed first, then the values are copied into one mustache data object under the keys the
 * template looks up, with the timeline entries as a list in the order given, and the rendering
 * comes last. A failure to parse or to render comes back as an error carrying mustache's own
 * message.
 */
#include "report/report_template.h"

#include <type_traits>

#include <kainjow/mustache.hpp>

#include "report/html_escape.h"

namespace quillbeam::report {
namespace {

namespace mustache = kainjow::mustache;

// Each entry carries all three kinds as flags, so a section never falls through to a
// value of the same name further out.
mustache::data timeline_entry(const TimelineHTMLElement& element) {
  mustache::data entry;
  entry.set("process_heading", false);
  entry.set("thread_timeline", false);
  entry.set("native_threads_chart", false);
  std::visit(
      [&entry](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ProcessHeading>) {
          entry.set("process_heading", true);
          entry.set("text", e.text);
        } else if constexpr (std::is_same_v<T, ThreadTimeline>) {
          entry.set("thread_timeline", true);
          entry.set("title", e.title);
          entry.set("file_name", e.file_name);
        } else {
          // An alternative added to the variant fails to compile here instead of being shown as a
          // chart.
          static_assert(std::is_same_v<T, NativeThreadsChart>);
          entry.set("native_threads_chart", true);
          entry.set("title", e.title);
          entry.set("file_name", e.file_name);
        }
      },
      element);
  return entry;
}

}  // namespace

Result<std::string> render_report_page(const ReportTemplate& values) {
  mustache::mustache page{std::string(REPORT_PAGE_TEMPLATE)};
  if (!page.is_valid()) return support::fail("Failed to parse the report template: " + page.error_message());
  // Must be set before rendering. It applies to double-brace tags; triple-brace tags insert their
  // value unescaped.
  page.set_custom_escape([](const std::string& text) { return html_escape(text); });

  mustache::data timelines{mustache::data::type::list};
  for (const auto& element : values.timelines) timelines.push_back(timeline_entry(element));

  mustache::data data;
  data.set("command", values.command);
  data.set("finished", values.finished);
  data.set("job_id", values.job_id);
  data.set("started", values.started);
  data.set("timelines", timelines);
  data.set("version", values.version);
  data.set("memory_chart_plot", values.memory_chart_plot);
  data.set("memory_chart_scale", values.memory_chart_scale);
  // An empty error text is what marks the chart as drawn, so whoever fills the values must give a
  // failed chart a non-empty one.
  data.set("memory_chart_failed", !values.memory_chart_error.empty());
  data.set("memory_chart_error", values.memory_chart_error);
  data.set("cpus", std::to_string(values.cpus));
  data.set("python_version", values.python_version);
  data.set("os", values.os);
  data.set("hostname", values.hostname);
  data.set("foundation_css", std::string(REPORT_FOUNDATION_CSS));
  data.set("jquery_js", std::string(REPORT_JQUERY_JS));
  data.set("foundation_js", std::string(REPORT_FOUNDATION_JS));
  data.set("help", std::string(REPORT_HELP_HTML));

  std::string html = page.render(data);
  // Rendering reports trouble through the page object and not through the returned string, so
  // validity is checked a second time.
  if (!page.is_valid()) return support::fail("Failed to render the report template: " + page.error_message());
  return html;
}

}  // namespace quillbeam::report
