// A small reader of the tar streams inside report archives: regular files only, each
// header's checksum checked, paths that would leave the report skipped.
"use strict";

(function (global) {
  const BLOCK = 512;
  const decoder = new TextDecoder("utf-8");

  function field(header, offset, length) {
    let end = offset;
    while (end < offset + length && header[end] !== 0) end++;
    return decoder.decode(header.subarray(offset, end));
  }

  function octal(header, offset, length) {
    const text = field(header, offset, length).trim();
    if (text === "") return 0;
    if (!/^[0-7]+$/.test(text)) throw new Error("damaged archive: bad number in a tar header");
    return parseInt(text, 8);
  }

  function checksumOk(header) {
    let sum = 0;
    for (let i = 0; i < BLOCK; i++) sum += i >= 148 && i < 156 ? 32 : header[i];
    return octal(header, 148, 8) === sum;
  }

  function isZero(header) {
    for (let i = 0; i < BLOCK; i++) if (header[i] !== 0) return false;
    return true;
  }

  // Normalised relative path, or null for one that is absolute or climbs out.
  function safePath(name) {
    if (name.startsWith("/")) return null;
    const parts = [];
    for (const part of name.split("/")) {
      if (part === "" || part === ".") continue;
      if (part === "..") return null;
      parts.push(part);
    }
    return parts.length ? parts.join("/") : null;
  }

  // Map of path to contents (subarrays of `bytes`), in archive order.
  function readTar(bytes) {
    const files = new Map();
    let at = 0;
    while (at + BLOCK <= bytes.length) {
      const header = bytes.subarray(at, at + BLOCK);
      if (isZero(header)) break;
      if (!checksumOk(header)) throw new Error("damaged archive: a tar header's checksum does not match");
      let name = field(header, 0, 100);
      if (field(header, 257, 6) === "ustar") {
        const prefix = field(header, 345, 155);
        if (prefix) name = prefix + "/" + name;
      }
      const size = octal(header, 124, 12);
      const type = header[156];
      at += BLOCK;
      if (at + size > bytes.length) throw new Error("damaged archive: a file runs past the end");
      const regular = type === 0 || type === 0x30; // NUL or "0"
      const path = safePath(name);
      if (regular && path !== null) files.set(path, bytes.subarray(at, at + size));
      at += Math.ceil(size / BLOCK) * BLOCK;
    }
    return files;
  }

  global.quillbeamTar = { readTar, safePath };
})(typeof self !== "undefined" ? self : this);
