// Opens one report in the browser: fetches the encrypted archive for the download key
// in the address, decrypts it with the key the user types, decompresses and unpacks it,
// and shows its page from memory. The decryption key is never sent anywhere: the only
// request this page makes is for the archive itself.
"use strict";

(function () {
  const MAGIC = [0x5a, 0x45, 0x42, 0x31]; // "ZEB1"
  const SEALED_CHUNK = 1016;
  const TYPES = {
    html: "text/html", svg: "image/svg+xml", json: "application/json", css: "text/css",
    js: "text/javascript", png: "image/png", txt: "text/plain", prof: "text/plain",
  };

  const form = document.getElementById("open-form");
  const keyInput = document.getElementById("decryption-key");
  const status = document.getElementById("status");
  const frame = document.getElementById("report");
  let urls = [];

  function downloadKey() {
    const parts = location.pathname.split("/");
    return decodeURIComponent(parts[parts.length - 1] || "");
  }

  function show(message, isError) {
    status.textContent = message;
    status.className = isError ? "status error" : "status";
  }

  // The combo key: standard base64 without padding, 32 key bytes and a 7-byte nonce prefix.
  function decodeKey(text) {
    let raw;
    try {
      raw = sodium.from_base64(text.trim().replace(/=+$/, ""), sodium.base64_variants.ORIGINAL_NO_PADDING);
    } catch (e) {
      throw new Error("That is not a decryption key (it must be the 52-character key printed with the download key).");
    }
    if (raw.length < 39) throw new Error("That decryption key is too short.");
    return { key: raw.slice(0, 32), prefix: raw.slice(32, 39) };
  }

  function decrypt(archive, combo) {
    for (let i = 0; i < MAGIC.length; i++) {
      if (archive[i] !== MAGIC[i]) throw new Error("This is not a report archive; perhaps it was corrupted somehow?");
    }
    const stream = archive.subarray(4);
    const count = Math.max(1, Math.ceil(stream.length / SEALED_CHUNK));
    const pieces = [];
    let total = 0;
    for (let i = 0; i < count; i++) {
      const last = i === count - 1;
      const sealed = stream.subarray(i * SEALED_CHUNK, Math.min(stream.length, (i + 1) * SEALED_CHUNK));
      const nonce = new Uint8Array(12);
      nonce.set(combo.prefix, 0);
      new DataView(nonce.buffer).setUint32(7, i, false);
      nonce[11] = last ? 1 : 0;
      let plain;
      try {
        plain = sodium.crypto_aead_chacha20poly1305_ietf_decrypt(null, sealed, null, nonce, combo.key);
      } catch (e) {
        throw new Error("Wrong decryption key, or the archive is damaged: it does not decrypt.");
      }
      pieces.push(plain);
      total += plain.length;
    }
    const payload = new Uint8Array(total);
    let at = 0;
    for (const p of pieces) {
      payload.set(p, at);
      at += p.length;
    }
    return payload;
  }

  function typeOf(path) {
    const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
    return TYPES[ext] || "application/octet-stream";
  }

  // The report's page with every reference to one of its own files pointed at that
  // file's copy in memory.
  function pageWithLocalFiles(files) {
    const blobs = new Map();
    for (const [path, bytes] of files) {
      if (path === "index.html") continue;
      const url = URL.createObjectURL(new Blob([bytes], { type: typeOf(path) }));
      urls.push(url);
      blobs.set(path, url);
    }
    const html = new TextDecoder("utf-8").decode(files.get("index.html"));
    const doc = new DOMParser().parseFromString(html, "text/html");
    for (const attr of ["src", "href", "data"]) {
      for (const el of doc.querySelectorAll("[" + attr + "]")) {
        const value = el.getAttribute(attr);
        if (/^[a-z][a-z0-9+.-]*:/i.test(value) || value.startsWith("#")) continue;
        const path = quillbeamTar.safePath(value.split("#")[0].split("?")[0]);
        if (path !== null && blobs.has(path)) el.setAttribute(attr, blobs.get(path));
      }
    }
    const page = "<!DOCTYPE html>\n" + doc.documentElement.outerHTML;
    const url = URL.createObjectURL(new Blob([page], { type: "text/html" }));
    urls.push(url);
    return url;
  }

  async function open(event) {
    event.preventDefault();
    for (const u of urls) URL.revokeObjectURL(u);
    urls = [];
    frame.hidden = true;
    const keyText = keyInput.value;
    if (!keyText.trim()) return show("Type the decryption key first.", true);
    try {
      show("Downloading the encrypted report…");
      await sodium.ready;
      const combo = decodeKey(keyText);
      const answer = await fetch("/v1/reports/" + encodeURIComponent(downloadKey()), { credentials: "omit" });
      if (answer.status === 404) throw new Error("There is no report for this download key.");
      if (!answer.ok) throw new Error("The service answered " + answer.status + ".");
      const archive = new Uint8Array(await answer.arrayBuffer());
      show("Decrypting " + archive.length + " bytes in this browser…");
      const payload = decrypt(archive, combo);
      let tar;
      try {
        tar = fzstd.decompress(payload);
      } catch (e) {
        throw new Error("The archive decrypts but does not decompress: it is damaged.");
      }
      const files = quillbeamTar.readTar(tar);
      if (!files.has("index.html")) throw new Error("The archive holds no report page (index.html).");
      frame.src = pageWithLocalFiles(files);
      frame.hidden = false;
      keyInput.value = "";
      show("Report decrypted in this browser (" + files.size + " files).");
      document.body.dataset.state = "shown";
    } catch (e) {
      document.body.dataset.state = "error";
      show(e.message, true);
    }
  }

  form.addEventListener("submit", open);
  document.body.dataset.state = "ready";
})();
