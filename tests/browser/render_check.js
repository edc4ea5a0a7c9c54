// Opens a rendered flame graph (and optionally a line chart) in Debian's chromium,
// fails on any page or script error, and exercises hover, click-to-zoom, reset and
// search. Screenshots go to --out (default /tmp).
//
//   node render_check.js --flamegraph graph.svg [--chart chart.svg] [--search TERM] [--out DIR]
"use strict";

const fs = require("fs");
const path = require("path");
const { parseArgs, check, launchChromium } = require("./common");

// Fails the run on anything the page reports as broken, and on any request that leaves
// the machine: the documents must be self-contained.
function watch(page, problems) {
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console error: ${m.text()}`);
  });
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
}

async function frameBoxes(page) {
  return page.$$eval("#frames > g", (groups) =>
    groups.map((g, index) => {
      const rect = g.querySelector("rect");
      return {
        index,
        name: g.querySelector("title").textContent,
        x: Number(rect.getAttribute("x")),
        y: Number(rect.getAttribute("y")),
        width: Number(rect.getAttribute("width")),
        hidden: g.classList.contains("hide"),
      };
    })
  );
}

async function checkFlamegraph(context, file, args, report) {
  const page = await context.newPage();
  const problems = [];
  watch(page, problems);
  await page.goto("file://" + path.resolve(file));
  await page.waitForFunction(() => typeof qbFrames !== "undefined" && qbFrames !== undefined);
  // An SVG document has no scrolling body to measure: size the window to the image.
  const size = await page.evaluate(() => ({
    width: Math.ceil(document.documentElement.width.baseVal.value),
    height: Math.ceil(document.documentElement.height.baseVal.value),
  }));
  await page.setViewportSize({ width: size.width, height: Math.min(size.height, 4000) });
  const framesWidth = await page.$eval("#frames", (f) => Number(f.getAttribute("width")));
  let boxes = await frameBoxes(page);
  check(boxes.length > 1, `expected frames, found ${boxes.length}`);
  await page.screenshot({ path: path.join(args.out, "quillbeam-flamegraph.png") });

  // Hover: the details line shows the frame's tooltip.
  const target = boxes
    .filter((b) => b.width > 4 && b.width < framesWidth - 1)
    .sort((a, b) => b.width - a.width)[0];
  check(target, "no frame narrower than the full width to zoom into");
  const targetFrame = page.locator("#frames > g").nth(target.index);
  await targetFrame.locator("rect").hover();
  const details = await page.$eval("#details", (d) => d.textContent);
  check(details === target.name, `details show "${details}", expected "${target.name}"`);

  // Click: the frame spans the whole width, the frames beside it hide, reset appears.
  await targetFrame.locator("rect").click();
  boxes = await frameBoxes(page);
  const zoomed = boxes[target.index];
  check(Math.abs(zoomed.x) < 0.01 && Math.abs(zoomed.width - framesWidth) < 0.01,
    `zoomed frame at x=${zoomed.x} width=${zoomed.width}, expected 0 and ${framesWidth}`);
  check(boxes.some((b) => b.hidden), "zoom hid no frame");
  check(await page.isVisible("#unzoom"), "Reset Zoom is not shown after a zoom");
  await page.screenshot({ path: path.join(args.out, "quillbeam-flamegraph-zoomed.png") });

  // Reset: everything back where it was drawn.
  await page.click("#unzoom");
  const restored = await frameBoxes(page);
  check(restored.every((b) => !b.hidden), "frames still hidden after Reset Zoom");
  check(Math.abs(restored[target.index].width - target.width) < 0.02, "Reset Zoom did not restore the width");
  check(!(await page.isVisible("#unzoom")), "Reset Zoom still shown");

  // Search through the prompt: matches turn purple and their share is shown.
  const term = args.search || target.name.substring(0, target.name.lastIndexOf(" ("));
  page.once("dialog", (dialog) => dialog.accept(term));
  await page.click("#search");
  const matched = await page.$eval("#matched", (m) => m.textContent);
  check(/^Matched: [0-9.]+%$/.test(matched), `matched share reads "${matched}"`);
  const highlighted = await page.$$eval("#frames rect", (rects) =>
    rects.filter((r) => r.getAttribute("fill") === "rgb(230,0,230)").length);
  check(highlighted > 0, "search highlighted nothing");
  await page.screenshot({ path: path.join(args.out, "quillbeam-flamegraph-search.png") });
  await page.click("#search"); // resets the search
  check((await page.$eval("#matched", (m) => m.textContent)).trim() === "", "search not reset");

  check(problems.length === 0, problems.join("\n"));
  report.flamegraph = { frames: boxes.length, zoomed: target.name, search: term, matched };
  await page.close();
}

async function checkChart(context, file, args, report) {
  const page = await context.newPage();
  const problems = [];
  watch(page, problems);
  // The report shows charts as images stretched to the page width, after swapping the
  // root's fixed width for a stretch.
  const stretched = path.join(args.out, "quillbeam-chart-stretched.svg");
  fs.writeFileSync(stretched, fs.readFileSync(file, "utf8").split(' width="1150" ').join('  preserveAspectRatio="none" '));
  const html = `<!DOCTYPE html><html><body style="margin:0;background:#fcfcfc">
    <img id="chart" src="${"file://" + stretched}" style="width:100%;max-height:288px">
    </body></html>`;
  const htmlFile = path.join(args.out, "quillbeam-chart-check.html");
  fs.writeFileSync(htmlFile, html);
  await page.setViewportSize({ width: 1400, height: 700 });
  await page.goto("file://" + htmlFile);
  await page.waitForLoadState("load");
  const size = await page.$eval("#chart", (img) => ({ complete: img.complete, width: img.naturalWidth }));
  check(size.complete && size.width > 0, "the chart did not load as an image");
  await page.screenshot({ path: path.join(args.out, "quillbeam-chart.png") });
  // And on its own, where its elements can be inspected.
  await page.goto("file://" + path.resolve(file));
  const polylines = await page.$$eval("polyline", (lines) => lines.length);
  check(polylines > 0, "the chart has no lines");
  check(problems.length === 0, problems.join("\n"));
  report.chart = { width: size.width, series: polylines };
  await page.close();
}

async function main() {
  const args = parseArgs(process.argv.slice(2), { out: "/tmp", search: null, flamegraph: null, chart: null }, "flamegraph");
  fs.mkdirSync(args.out, { recursive: true });
  const { context, profile } = await launchChromium({ width: 1280, height: 900 });
  // Nothing but local files may load.
  await context.route(/^(?!file:).*/, (route) => route.abort());
  const report = {};
  try {
    await checkFlamegraph(context, args.flamegraph, args, report);
    if (args.chart) await checkChart(context, args.chart, args, report);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(JSON.stringify({ ok: true, ...report }));
}

main().catch((e) => {
  console.error(`render_check failed: ${e.stack || e}`);
  process.exit(1);
});
