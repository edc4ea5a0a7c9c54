// Lists the jobs of one access key. The secret is sent only as the Basic
// authentication of the list request, and kept nowhere.
"use strict";

(function () {
  const form = document.getElementById("login-form");
  const status = document.getElementById("status");
  const table = document.getElementById("jobs");

  function show(message, isError) {
    status.textContent = message;
    status.className = isError ? "status error" : "status";
  }

  function cell(row, text) {
    const td = document.createElement("td");
    td.textContent = text === null || text === undefined ? "—" : String(text);
    row.appendChild(td);
    return td;
  }

  function size(bytes) {
    if (bytes === null || bytes === undefined) return null;
    if (bytes < 1024) return bytes + " B";
    if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + " KiB";
    return (bytes / 1024 / 1024).toFixed(1) + " MiB";
  }

  async function list(event) {
    event.preventDefault();
    const key = document.getElementById("access-key").value.trim();
    const secret = document.getElementById("access-secret").value;
    table.hidden = true;
    try {
      const credentials = btoa(unescape(encodeURIComponent(key + ":" + secret)));
      const answer = await fetch("/v1/jobs", { headers: { Authorization: "Basic " + credentials }, credentials: "omit" });
      if (answer.status === 401) throw new Error("Wrong access key or secret.");
      if (answer.status === 429) throw new Error("Too many requests; try again in a moment.");
      if (!answer.ok) throw new Error("The service answered " + answer.status + ".");
      const jobs = await answer.json();
      const body = table.tBodies[0];
      body.replaceChildren();
      for (const job of jobs) {
        const row = document.createElement("tr");
        cell(row, job.id);
        cell(row, job.name);
        cell(row, job.created);
        cell(row, job.uploaded);
        cell(row, size(job.size));
        const open = cell(row, "");
        if (job.uploaded && job.download_key) {
          const a = document.createElement("a");
          a.href = "/view/" + encodeURIComponent(job.download_key);
          a.textContent = "open";
          open.replaceChildren(a);
        }
        body.appendChild(row);
      }
      table.hidden = false;
      show(jobs.length + (jobs.length === 1 ? " job." : " jobs."));
      document.body.dataset.state = "listed";
    } catch (e) {
      document.body.dataset.state = "error";
      show(e.message, true);
    }
  }

  form.addEventListener("submit", list);
})();
