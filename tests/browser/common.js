// What both browser checks need: their command line and a failing condition.
"use strict";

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

module.exports = { parseArgs, check };
