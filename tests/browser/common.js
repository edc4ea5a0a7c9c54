// What both browser checks need: their command line and a failing condition.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

// "--key value" pairs over `defaults` (every key it may take); `required` must be given.
function parseArgs(argv, defaults, required) {
  const args = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, "");
    if (!(key in args) || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    args[key] = argv[++i];
  }
  if (!args[required]) throw new Error(`--${required} is required`);
  return args;
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Debian's chromium, headless, with a fresh profile and nothing that calls home.
async function launchChromium(viewport, extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quillbeam-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", ...extraArgs],
    viewport,
  });
  return { context, profile };
}

module.exports = { parseArgs, check, launchChromium };
