// Opens a report directory's index.html in Debian's chromium over a local HTTP server and
// checks the page: no script errors, hostile job text shown as text, the out-of-date
// notice, the timeline slider zooming the timelines, and the four flame graphs loading.
// The content-delivery files come from the local npm copies and the package index answer
// is made up; every other request off this machine is refused.
//
//   node report_check.js --report DIR [--job-id TEXT] [--out DIR]
"use strict";

const fs = require("fs");
const http = require("http");
const path = require("path");
const { parseArgs, check, launchChromium } = require("./common");

const CDN_FILES = {
  "https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/css/foundation.min.css":
    ["foundation-sites/dist/css/foundation.min.css", "text/css"],
  "https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/js/foundation.min.js":
    ["foundation-sites/dist/js/foundation.min.js", "application/javascript"],
  "https://cdn.jsdelivr.net/npm/jquery@3.6.0/dist/jquery.min.js":
    ["jquery/dist/jquery.min.js", "application/javascript"],
};
const PACKAGE_INDEX_URL = "https://pypi.org/pypi/quillbeam/json";
const LATEST_VERSION = "2099.1.0";

const CONTENT_TYPES = { ".html": "text/html; charset=utf-8", ".svg": "image/svg+xml", ".json": "application/json",
  ".prof": "text/plain; charset=utf-8" };

// Serves the report directory, and nothing outside it, on a free local port.
function serve(root) {
  const base = path.resolve(root);
  const server = http.createServer((request, response) => {
    const relative = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    // The browser asks for an icon on its own; a report has none.
    if (relative === "/favicon.ico") {
      response.writeHead(204);
      response.end();
      return;
    }
    const file = path.resolve(base, "." + (relative === "/" ? "/index.html" : relative));
    if (!file.startsWith(base + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { "Content-Type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function routeOutside(context, origin, problems) {
  const modules = path.join(__dirname, "node_modules");
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(origin)) return route.continue();
    const cors = { "Access-Control-Allow-Origin": "*" };
    if (CDN_FILES[url]) {
      const [file, type] = CDN_FILES[url];
      return route.fulfill({ status: 200, contentType: type, headers: cors,
        body: fs.readFileSync(path.join(modules, file)) });
    }
    if (url === PACKAGE_INDEX_URL) {
      return route.fulfill({ status: 200, contentType: "application/json", headers: cors,
        body: JSON.stringify({ info: { version: LATEST_VERSION } }) });
    }
    // Documentation links are never followed by this check; anything else is a leak.
    problems.push(`unexpected request: ${url}`);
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
  return state;
}

async function main() {
  const args = parseArgs(process.argv.slice(2), { out: "/tmp", report: null, "job-id": null }, "report");
  fs.mkdirSync(args.out, { recursive: true });
  const server = await serve(args.report);
  const origin = `http://127.0.0.1:${server.address().port}/`;
  const { context, profile } = await launchChromium({ width: 1400, height: 1000 });
  const problems = [];
  const report = {};
  try {
    await routeOutside(context, origin, problems);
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
    await page.goto(origin + "index.html");
    await page.waitForLoadState("load");

    // Hostile text is text: no script of it ran (a dialog would be listed) and it reads back whole.
    const jobId = await page.$eval("#jobId", (e) => e.textContent);
    if (args["job-id"] !== null) check(jobId === args["job-id"], `job id reads "${jobId}"`);
    check((await page.$$("#jobId *")).length === 0, "the job id produced elements");
    report.jobId = jobId;

    await page.waitForFunction((v) => document.getElementById("latestQuillbeamVersion").textContent ===
      `(Out-of-date; latest version is ${v})`, LATEST_VERSION, { timeout: 5000 });
    report.versionNotice = await page.$eval("#latestQuillbeamVersion", (e) => e.textContent);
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
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(JSON.stringify({ ok: true, ...report }));
}

main().catch((e) => {
  console.error(`report_check failed: ${e.stack || e}`);
  process.exit(1);
});
