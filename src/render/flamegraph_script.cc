// The script embedded in every flame graph. It reads its facts from the markup:
// - <svg id="frames"> carries data-total (the sum of all counts), data-inverted ("1" when
//   roots are at the top) and data-font-size; its width is the drawing width;
// - each frame is a <g> child of it holding <title>, <rect> and <text>; the rect carries
//   data-s (first count covered) and data-n (counts covered), the title reads
//   "<name> (<count>, <share>%)".
// Clicks go through the global zoom(frame), looked up when the click happens, so a page
// that wants frames to stay put can declare its own zoom after this script.
#include "render/flamegraph_renderer.h"

namespace quillbeam::render {

// Each frame is treated as a half-open range of counts, from data-s up to data-s plus data-n, and
// zoom and unzoom recompute positions from those numbers instead of scaling the current ones, so
// repeated zooms build up no rounding error. Zooming to a frame with s0 = 20 and n0 = 40 in a
// 1200-pixel drawing puts a callee with s = 30 and n = 10 at (30 - 20) / 40 * 1200 = 300, 300
// wide. An ancestor needs both a range enclosing the frame's and a y on the root side, which
// data-inverted decides. init must run first, since it sets the globals the others use.
std::string_view flamegraph_script() {
  // The literal is raw, so backslashes in the script's patterns reach the browser unchanged, and
  // the script must not contain the closing delimiter. search calls resetSearch before saving
  // fills; otherwise a second search would save the highlight as a frame's own colour. It merges
  // ranges sorted by start: 0-10, 2-5 and 10-15 cover 15 counts, not 18. Hidden frames count too,
  // so zooming leaves the share unchanged. nameOf cuts at the last " (", which lets names contain
  // parentheses. In fitText, 60 pixels at size 12 leave room for 7 characters, so "allocate"
  // becomes "alloc..".
  return R"JS(
"use strict";
var qbFrames, qbDetails, qbUnzoom, qbSearch, qbMatched;
var qbTotal = 1, qbWidth = 1, qbInverted = false, qbFontSize = 12;
var qbSearchTerm = null, qbSavedFills = [];

function init(evt) {
    qbFrames = document.getElementById("frames");
    qbDetails = document.getElementById("details");
    qbUnzoom = document.getElementById("unzoom");
    qbSearch = document.getElementById("search");
    qbMatched = document.getElementById("matched");
    qbTotal = Number(qbFrames.getAttribute("data-total")) || 1;
    qbWidth = Number(qbFrames.getAttribute("width")) || 1;
    qbInverted = qbFrames.getAttribute("data-inverted") === "1";
    qbFontSize = Number(qbFrames.getAttribute("data-font-size")) || 12;
    qbFrames.addEventListener("click", function (e) {
        var frame = frameOf(e.target);
        if (frame) zoom(frame);
    });
    qbFrames.addEventListener("mouseover", function (e) {
        var frame = frameOf(e.target);
        if (frame) qbDetails.textContent = titleOf(frame);
    });
    qbFrames.addEventListener("mouseout", function () { qbDetails.textContent = " "; });
    qbUnzoom.addEventListener("click", function () { unzoom(); });
    qbSearch.addEventListener("click", function () {
        if (qbSearchTerm !== null) resetSearch(); else searchPrompt();
    });
    window.addEventListener("keydown", function (e) {
        if ((e.ctrlKey || e.metaKey) && (e.key === "f" || e.key === "F")) {
            e.preventDefault();
            searchPrompt();
        } else if (e.key === "Escape") {
            unzoom();
        }
    });
}

function frameOf(node) {
    while (node && node !== qbFrames) {
        if (node.parentNode === qbFrames && node.localName === "g") return node;
        node = node.parentNode;
    }
    return null;
}
function frames() {
    var list = [];
    for (var node = qbFrames.firstElementChild; node; node = node.nextElementSibling) {
        if (node.localName === "g") list.push(node);
    }
    return list;
}
function partOf(frame, name) { return frame.getElementsByTagName(name)[0]; }
function titleOf(frame) { return partOf(frame, "title").textContent; }
function nameOf(frame) {
    var title = titleOf(frame), cut = title.lastIndexOf(" (");
    return cut < 0 ? title : title.substring(0, cut);
}
function numberOf(element, attribute) { return Number(element.getAttribute(attribute)); }

// Shows as much of the frame's name as fits in `width` pixels.
function fitText(frame, width) {
    var name = Array.from(nameOf(frame)), room = Math.floor((width - 6) / (qbFontSize * 0.59));
    if (room < 3) return "";
    if (name.length <= room) return name.join("");
    return name.slice(0, room - 2).join("") + "..";
}
function place(frame, x, width) {
    var rect = partOf(frame, "rect"), text = partOf(frame, "text");
    rect.setAttribute("x", x.toFixed(2));
    rect.setAttribute("width", width.toFixed(2));
    text.setAttribute("x", (x + 3).toFixed(2));
    text.textContent = fitText(frame, width);
}

// Makes `frame` span the whole width: its ancestors stretch (dimmed) above it, what it
// called spreads out below it, everything else hides.
function zoom(frame) {
    var rect = partOf(frame, "rect");
    var s0 = numberOf(rect, "data-s"), n0 = numberOf(rect, "data-n"), y0 = numberOf(rect, "y");
    if (!(n0 > 0)) return;
    qbUnzoom.classList.remove("hide");
    frames().forEach(function (other) {
        var r = partOf(other, "rect");
        var s = numberOf(r, "data-s"), n = numberOf(r, "data-n"), y = numberOf(r, "y");
        var outer = qbInverted ? y < y0 : y > y0, inner = qbInverted ? y > y0 : y < y0;
        other.classList.remove("parent");
        other.classList.remove("hide");
        if (other === frame) {
            place(other, 0, qbWidth);
        } else if (outer && s <= s0 && s + n >= s0 + n0) {
            other.classList.add("parent");
            place(other, 0, qbWidth);
        } else if (inner && s >= s0 && s + n <= s0 + n0) {
            place(other, (s - s0) / n0 * qbWidth, n / n0 * qbWidth);
        } else {
            other.classList.add("hide");
        }
    });
}
function unzoom() {
    qbUnzoom.classList.add("hide");
    frames().forEach(function (frame) {
        var r = partOf(frame, "rect");
        frame.classList.remove("parent");
        frame.classList.remove("hide");
        place(frame, numberOf(r, "data-s") / qbTotal * qbWidth, numberOf(r, "data-n") / qbTotal * qbWidth);
    });
}

function searchPrompt() {
    var term = window.prompt("Search frames (regular expression):", qbSearchTerm || "");
    if (term) search(term);
}
function resetSearch() {
    qbSavedFills.forEach(function (saved) { saved[0].setAttribute("fill", saved[1]); });
    qbSavedFills = [];
    qbSearchTerm = null;
    qbSearch.textContent = "Search";
    qbMatched.textContent = " ";
}
// Highlights every frame whose name matches `term` and shows the share of the total the
// matches cover, counting nested matches once.
function search(term) {
    resetSearch();
    var pattern;
    try {
        pattern = new RegExp(term);
    } catch (e) {
        pattern = new RegExp(term.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
    }
    var spans = [];
    frames().forEach(function (frame) {
        if (!pattern.test(nameOf(frame))) return;
        var rect = partOf(frame, "rect");
        qbSavedFills.push([rect, rect.getAttribute("fill")]);
        rect.setAttribute("fill", "rgb(230,0,230)");
        spans.push([numberOf(rect, "data-s"), numberOf(rect, "data-s") + numberOf(rect, "data-n")]);
    });
    spans.sort(function (a, b) { return a[0] - b[0]; });
    var covered = 0, end = -Infinity;
    spans.forEach(function (span) {
        if (span[0] >= end) {
            covered += span[1] - span[0];
            end = span[1];
        } else if (span[1] > end) {
            covered += span[1] - end;
            end = span[1];
        }
    });
    qbSearchTerm = term;
    qbSearch.textContent = "Reset Search";
    var share = 100 * covered / qbTotal;
    qbMatched.textContent = "Matched: " + (share === 100 || share === 0 ? share.toFixed(0) : share.toFixed(1)) + "%";
    return share;
}
)JS";
}

}  // namespace quillbeam::render
