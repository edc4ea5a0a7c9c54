// Opens a report directory's index.html from disk in Debian's chromium, with every network
// request refused, and checks the page: no request attempted, no script errors, hostile
// job text shown as text, the timeline slider zooming the timelines, and the four flame
// graphs loading and zooming.
//
// With --peak-ms LOW-HIGH, the memory chart's peak marker must be drawn at a moment in that
// range (milliseconds into the job) on the timelines' time axis.
//
//   node report_check.js --report DIR [--job-id TEXT] [--out DIR] [--width PX] [--peak-ms LOW-HIGH]
"use strict";

const fs = require("fs");
const path = require("path");
const { pathToFileURL } = require("url");
const { parseArgs, check, launchChromium } = require("./common");

// Every request that would leave the report's own files: a report opened from disk on a
// machine without a network must need none, so each one is refused and listed.
async function refuseTheNetwork(context, problems) {
  await context.route(/^(?!file:).*/, (route) => {
    problems.push(`request attempted: ${route.request().url()}`);
    return route.abort();
  });
}

function percent(text) {
  check(/^-?[0-9.e+-]+%$/.test(text), `expected a percentage, got "${text}"`);
  return parseFloat(text);
}

async function dragHandle(page, index, fraction) {
  const slider = await page.locator("#timelineSlider").boundingBox();
  const handle = await page.locator("#timelineSlider .slider-handle").nth(index).boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(slider.x + slider.width * fraction, handle.y + handle.height / 2, { steps: 8 });
  await page.mouse.up();
}

// After the slider settles, the view and every heading sit where the inputs say.
async function checkTimelineZoom(page) {
  const state = await page.evaluate(() => {
    const view = document.getElementById("timelineView");
    return {
      start: Number(document.getElementById("timelineStartPercentage").value),
      end: Number(document.getElementById("timelineEndPercentage").value),
      width: view.style.width,
      left: view.style.left,
      headlines: Array.from(document.getElementsByClassName("timeline-headline")).map((h) => h.style.left),
      memoryWidth: document.getElementById("memoryTimelineView").style.width,
      memoryLeft: document.getElementById("memoryTimelineView").style.left,
      renderedWidth: view.getBoundingClientRect().width,
      viewportWidth: document.getElementById("timelineViewport").clientWidth,
    };
  });
  const span = (state.end - state.start) / 100;
  const width = 100 / span;
  const left = -state.start / span;
  check(Math.abs(percent(state.width) - width) < 0.01, `view width ${state.width}, expected ${width}%`);
  check(Math.abs(percent(state.left) - left) < 0.01, `view left ${state.left}, expected ${left}%`);
  for (const h of state.headlines) {
    check(Math.abs(percent(h) - (-(left / width) * 100)) < 0.01, `heading left ${h}, expected ${-(left / width) * 100}%`);
  }
  check(state.renderedWidth > state.viewportWidth * 1.2, "the zoomed view is not wider than its viewport");
  // The memory chart shares the timelines' axis and zooms with them.
  check(state.memoryWidth === state.width && state.memoryLeft === state.left,
    `memory chart zoom ${state.memoryWidth} ${state.memoryLeft}, timelines ${state.width} ${state.left}`);
  return state;
}

// "3.102s", "2m 5s" or "1h 30m" (the axis's label forms) in milliseconds.
function labelMs(text) {
  let m = /^([0-9]+)\.([0-9]{3})s$/.exec(text);
  if (m) return Number(m[1]) * 1000 + Number(m[2]);
  m = /^([0-9]+)m ([0-9]+)s$/.exec(text);
  if (m) return (Number(m[1]) * 60 + Number(m[2])) * 1000;
  m = /^([0-9]+)h ([0-9]+)m$/.exec(text);
  check(m, `unreadable axis label "${text}"`);
  return (Number(m[1]) * 60 + Number(m[2])) * 60000;
}

// The memory chart: where its peak marker is drawn, against the time axis below it.
async function checkMemoryChart(page, expectedPeakMs) {
  await page.waitForFunction(() => {
    const axis = document.getElementById("memoryTimelineAxis");
    return axis.contentDocument && axis.contentDocument.querySelectorAll("text").length === 11;
  }, null, { timeout: 10000 });
  const chart = await page.evaluate(() => {
    const plot = document.querySelector("#memoryTimelineView .memory-chart-plot").getBoundingClientRect();
    const marker = document.querySelector("#memoryPeakMarker line");
    const labels = Array.from(document.getElementById("memoryTimelineAxis").contentDocument.querySelectorAll("text"));
    const paths = Array.from(document.querySelectorAll("#memoryTimelineView path")).map((p) => p.getAttribute("d").length);
    const result = { plotWidth: plot.width, axisLabel: labels[labels.length - 1].textContent, paths };
    if (marker) {
      const line = marker.getBoundingClientRect();
      const group = document.getElementById("memoryPeakMarker");
      result.markerFraction = (line.left + line.width / 2 - plot.left) / plot.width;
      result.peakMs = Number(group.getAttribute("data-peak-ms"));
      result.label = group.querySelector("text").textContent;
    }
    return result;
  });
  check(chart.plotWidth > 100, `memory chart is ${chart.plotWidth}px wide`);
  check(chart.paths.every((n) => n > 0), "a memory series is empty");
  chart.axisMs = labelMs(chart.axisLabel);
  if (expectedPeakMs !== null) {
    check(chart.markerFraction !== undefined, "no peak marker on the memory chart");
    // "LOW-HIGH": the program knows its peak's time only up to its own start-up.
    const [low, high] = expectedPeakMs.split("-").map(Number);
    check(chart.peakMs >= low && chart.peakMs <= high, `peak at ${chart.peakMs} ms, expected ${low} to ${high} ms`);
    check(Math.abs(chart.markerFraction * chart.axisMs - chart.peakMs) <= 3 * 47,
      `marker drawn at ${chart.markerFraction} of ${chart.axisMs} ms, peak at ${chart.peakMs} ms`);
  }
  return chart;
}

// Blocks of the page that lie over the next one: each chart or picture must end before
// what follows it begins.
async function findOverlaps(page) {
  return page.evaluate(() => {
    const overlaps = [];
    const blocks = Array.from(document.querySelectorAll(
      "#timelineView > *, #memoryChartBlock, .svg-container-2 img, .memory-chart"));
    for (const block of blocks) {
      const box = block.getBoundingClientRect();
      let next = block.nextElementSibling;
      if (block.tagName === "IMG") next = block.parentElement.nextElementSibling;
      if (!next || box.height === 0) continue;
      const following = next.getBoundingClientRect();
      if (box.bottom > following.top + 0.5) {
        overlaps.push(`${block.tagName}.${block.className} ends at ${box.bottom}, ${next.tagName} begins at ${following.top}`);
      }
    }
    return overlaps;
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2),
    { out: "/tmp", report: null, "job-id": null, width: "1400", "peak-ms": null }, "report");
  fs.mkdirSync(args.out, { recursive: true });
  const index = pathToFileURL(path.resolve(args.report, "index.html")).href;
  // Reading into the graphs' documents from the check needs file pages to share an
  // origin; the page itself never reaches into them.
  const { context, profile } = await launchChromium({ width: Number(args.width), height: 1000 },
    ["--allow-file-access-from-files"]);
  const problems = [];
  const report = {};
  try {
    await refuseTheNetwork(context, problems);
    const page = await context.newPage();
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console error: ${m.text()}`);
    });
    page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure().errorText}`));
    page.on("response", (r) => {
      if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.url()}`);
    });
    page.on("dialog", (d) => {
      problems.push(`dialog opened: ${d.message()}`);
      d.dismiss();
    });
    await page.goto(index);
    await page.waitForLoadState("load");

    // Hostile text is text: no script of it ran (a dialog would be listed) and it reads back whole.
    const jobId = await page.$eval("#jobId", (e) => e.textContent);
    if (args["job-id"] !== null) check(jobId === args["job-id"], `job id reads "${jobId}"`);
    check((await page.$$("#jobId *")).length === 0, "the job id produced elements");
    report.jobId = jobId;

    // Foundation's own stylesheet is in force (its grid container is centred and bounded).
    const grid = await page.$eval(".grid-container", (e) => getComputedStyle(e).maxWidth);
    check(grid !== "none", `the grid container is unstyled (max-width ${grid})`);
    report.styled = true;
    await page.screenshot({ path: path.join(args.out, "quillbeam-report-header.png") });

    // Foundation has set the slider up: both inputs hold the initial range.
    await page.waitForFunction(() => document.getElementById("timelineEndPercentage").value === "100");
    const timelines = await page.$$eval("#timelineView object", (objects) => objects.map((o) => o.getAttribute("data")));
    await page.waitForFunction(() => Array.from(document.querySelectorAll("#timelineView object, #timelineAxis"))
      .every((o) => o.contentDocument && o.contentDocument.querySelector("svg")), null, { timeout: 10000 });
    const charts = await page.$$eval("#timelineView img", (imgs) => imgs.map((i) => i.complete && i.naturalWidth > 0));
    check(charts.every((c) => c), "a native-thread chart did not load");
    report.timelines = timelines;
    report.charts = charts.length;
    await page.waitForTimeout(1200); // loaded() runs again after a second
    const maxHeights = await page.$$eval(".svg-container", (cs) => cs.map((c) => c.style.maxHeight));
    check(maxHeights.every((h) => /^[0-9.]+px$/.test(h)), `containers' maximum heights: ${maxHeights}`);

    await page.locator("#timelineBlock").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(args.out, "quillbeam-report-top.png") });

    report.memoryChart = await checkMemoryChart(page, args["peak-ms"]);
    report.memoryChart.overlaps = await findOverlaps(page);
    check(report.memoryChart.overlaps.length === 0, report.memoryChart.overlaps.join("\n"));
    await page.locator("#memoryChartBlock").screenshot({ path: path.join(args.out, "quillbeam-report-memory-chart.png") });
    await page.locator("#timelineBlock").scrollIntoViewIfNeeded();
    await dragHandle(page, 0, 0.3);
    await dragHandle(page, 1, 0.6);
    await page.waitForFunction(() => {
      const start = Number(document.getElementById("timelineStartPercentage").value);
      const end = Number(document.getElementById("timelineEndPercentage").value);
      const width = document.getElementById("timelineView").style.width;
      return start > 0 && end < 100 && width !== "" && Math.abs(parseFloat(width) - 10000 / (end - start)) < 0.01;
    }, null, { timeout: 5000 });
    const zoom = await checkTimelineZoom(page);
    report.zoom = { start: zoom.start, end: zoom.end, width: zoom.width, left: zoom.left };
    await page.locator("#timelineBlock").screenshot({ path: path.join(args.out, "quillbeam-report-zoomed.png") });
    await page.locator("#memoryChartBlock").screenshot({ path: path.join(args.out, "quillbeam-report-memory-zoomed.png") });

    // Flame graphs: only the normal memory graph starts open; opened, all four load.
    const graphs = ["peak-memory", "peak-memory-reversed", "performance", "performance-reversed"];
    const open = await page.$$eval("details", (ds) => ds.map((d) => d.open));
    check(JSON.stringify(open) === JSON.stringify([true, false, false, false]), `details open: ${open}`);
    await page.$$eval("details", (ds) => ds.forEach((d) => { d.open = true; }));
    const titles = {};
    for (const name of graphs) {
      await page.waitForFunction((id) => {
        const doc = document.getElementById(id).contentDocument;
        return doc && doc.querySelectorAll("#frames > g").length > 0;
      }, `${name}-svg`, { timeout: 10000 });
      titles[name] = await page.$eval(`#${name}-svg`, (o) => o.contentDocument.getElementById("title").textContent);
    }
    check(/^Peak tracked memory usage \([0-9]+\.[0-9] MiB\)$/.test(titles["peak-memory"]),
      `memory title "${titles["peak-memory"]}"`);
    check(titles["peak-memory-reversed"] === titles["peak-memory"] + ", Reversed", "reversed memory title");
    check(titles.performance === "Runtime flamegraph", `run-time title "${titles.performance}"`);
    report.flamegraphs = titles;
    await page.locator("#peak-memory-svg").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(args.out, "quillbeam-report-memory.png") });
    await page.screenshot({ path: path.join(args.out, "quillbeam-report-full.png"), fullPage: true });

    check(problems.length === 0, problems.join("\n"));
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(JSON.stringify({ ok: true, ...report }));
}

main().catch((e) => {
  console.error(`report_check failed: ${e.stack || e}`);
  process.exit(1);
});
