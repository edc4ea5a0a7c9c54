// Opens a report through the report service's viewer in Debian's chromium: first with
// a wrong decryption key (a clear error), then with an unknown download key, then with
// the right key (the report's page shown from memory, its flame graphs loaded). Fails
// when any request carries the decryption key or leaves the service, except the
// report page's content-delivery files, which come from tests/browser's npm copies.
//
// Before that, the job list page signs in with the access key and finds the job's link.
//
//   node view_check.js --origin URL --download-key KEY --key COMBO_KEY --wrong-key COMBO_KEY
//                      --access-key KEY --access-secret SECRET [--out DIR]
"use strict";

const fs = require("fs");
const path = require("path");
const { parseArgs, check, launchChromium } = require("../browser/common");

const MODULES = path.join(__dirname, "..", "browser", "node_modules");
const CDN_FILES = {
  "https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/css/foundation.min.css":
    ["foundation-sites/dist/css/foundation.min.css", "text/css"],
  "https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/js/foundation.min.js":
    ["foundation-sites/dist/js/foundation.min.js", "application/javascript"],
  "https://cdn.jsdelivr.net/npm/jquery@3.6.0/dist/jquery.min.js": ["jquery/dist/jquery.min.js", "application/javascript"],
};

async function openWith(page, url, key) {
  await page.goto(url);
  await page.waitForSelector("body[data-state=ready]");
  await page.fill("#decryption-key", key);
  await page.click("#open");
  await page.waitForSelector("body[data-state=shown], body[data-state=error]", { timeout: 60000 });
  return {
    state: await page.getAttribute("body", "data-state"),
    status: await page.textContent("#status"),
  };
}

async function main() {
  const args = parseArgs(process.argv.slice(2), { origin: "", "download-key": "", key: "", "wrong-key": "",
    "access-key": "", "access-secret": "", out: "" }, "origin");
  const problems = [];
  const requests = [];
  const { context, profile } = await launchChromium({ width: 1280, height: 900 });
  try {
    await context.route("**/*", (route) => {
      const request = route.request();
      const url = request.url();
      const sent = url + " " + JSON.stringify(request.headers()) + " " + (request.postData() || "");
      if (sent.includes(args.key) || sent.includes(args["wrong-key"])) problems.push(`a request carried the key: ${url}`);
      if (url.includes(args["access-secret"])) problems.push(`a URL carried the access secret: ${url}`);
      requests.push(url);
      if (url.startsWith(args.origin + "/") || url.startsWith("blob:")) return route.continue();
      if (CDN_FILES[url]) {
        const [file, type] = CDN_FILES[url];
        return route.fulfill({ status: 200, contentType: type, headers: { "Access-Control-Allow-Origin": "*" },
          body: fs.readFileSync(path.join(MODULES, file)) });
      }
      if (url.startsWith("https://pypi.org/")) {
        return route.fulfill({ status: 200, contentType: "application/json", body: '{"info": {"version": "0"}}' });
      }
      problems.push(`unexpected request: ${url}`);
      return route.abort();
    });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    const viewUrl = `${args.origin}/view/${args["download-key"]}`;

    await page.goto(`${args.origin}/`);
    await page.fill("#access-key", args["access-key"]);
    await page.fill("#access-secret", "wrong");
    await page.click("#login");
    await page.waitForSelector("body[data-state=error]");
    const refused = await page.textContent("#status");
    await page.fill("#access-secret", args["access-secret"]);
    await page.click("#login");
    await page.waitForSelector("body[data-state=listed]");
    const links = await page.$$eval("#jobs a", (as) => as.map((a) => a.getAttribute("href")));
    const listing = { refused, links };

    const wrong = await openWith(page, viewUrl, args["wrong-key"]);
    check(wrong.state === "error", `wrong key: state ${wrong.state}`);
    const unknown = await openWith(page, `${args.origin}/view/${"A".repeat(43)}`, args.key);
    check(unknown.state === "error", `unknown download key: state ${unknown.state}`);

    const right = await openWith(page, viewUrl, args.key);
    check(right.state === "shown", `right key: ${right.state}: ${right.status}`);
    check(await page.inputValue("#decryption-key") === "", "the key stays in the input after opening");
    const frameHandle = await page.waitForSelector("#report");
    const frame = await frameHandle.contentFrame();
    await frame.waitForLoadState("load");
    // The flame graphs are separate files of the archive, loaded from memory.
    const graphs = await frame.evaluate(async () => {
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const out = {};
      for (const id of ["peak-memory-svg", "performance-svg"]) {
        const object = document.getElementById(id);
        let svg = null;
        for (let i = 0; i < 100 && !svg; i++) {
          svg = object && object.contentDocument && object.contentDocument.querySelector("svg");
          if (!svg) await wait(100);
        }
        out[id] = { data: object ? object.getAttribute("data").slice(0, 5) : null, svg: !!svg };
      }
      return { title: document.title, graphs: out };
    });
    if (args.out) {
      fs.mkdirSync(args.out, { recursive: true });
      await page.screenshot({ path: path.join(args.out, "viewer.png"), fullPage: false });
    }
    check(pageErrors.length === 0, `page errors: ${pageErrors.join("; ")}`);
    check(problems.length === 0, problems.join("; "));
    console.log(JSON.stringify({ ok: true, listing, wrong, unknown, right, report: graphs, requests }));
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, error: String(e && e.stack || e) }));
  process.exit(1);
});
