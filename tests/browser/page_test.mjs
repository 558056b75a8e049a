// skiffd's live page in a real headless browser (Debian's chromium, driven
// by puppeteer-core): a real skiffd in --exec mode runs a small project with
// a step that prints ANSI colours, a slow step, a failing step and one that
// waits until it is stopped, and the page is used as a person would.
//
//   node page_test.mjs SKIFFD OUT_DIR
//
// Writes OUT_DIR/page.png, the screenshot of a publish with its log. Prints
// one line per check and "N passed, N failed" at the end; exits 1 when a
// check failed.
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";
import { chromiumPath, launchArgs, publish, serviceInfo, startSkiffd } from "./skiffd.mjs";

const [skiffdPath, outDir] = process.argv.slice(2);
const TOKEN = "page-test-token-5e1";
// Waits are long enough for skiffd under the sanitizers on a busy machine;
// nothing is timed, a wait only bounds how long a failure takes to show.
const WAIT = 60000;

const results = [];
function check(name, ok, detail = "") {
  results.push(ok);
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok || !detail ? "" : ": " + detail}`);
}
async function step(name, fn) {
  try {
    await fn();
    check(name, true);
  } catch (e) {
    check(name, false, e && e.message ? e.message.split("\n")[0] : String(e));
  }
}

// The project: one service prints colours, a progress line and 30 matches,
// then ticks slowly; another fails at its second step; a third (in its own
// environment) waits until it is stopped.
const colours =
  "printf '\\033[31mred alert\\033[0m and \\033[1;32mbold green\\033[0m\\n'; " +
  "printf 'progress 10%%\\rprogress 100%%\\n'; " +
  // A colour that runs on into the next line.
  "printf '\\033[34mblue starts\\nstill blue\\033[0m\\n'; " +
  // The quotes keep the step line, which the log shows too, from matching.
  "for i in $(seq 1 30); do echo \"nee\"\"dle line $i\"; done";
const slow = "for i in $(seq 1 16); do echo \"tick $i\"; sleep 0.5; done";
const dev = [
  serviceInfo("api", [colours, slow]),
  serviceInfo("web", ["echo preparing", "echo 'about to fail'; exit 3"]),
];
const qa = [serviceInfo("api", ["echo waiting for a stop; sleep 120"])];

const root = mkdtempSync(join(tmpdir(), "skiffd-page-"));
for (const s of ["api", "web"]) mkdirSync(join(root, s));
mkdirSync(outDir, { recursive: true });

const skiffd = await startSkiffd(skiffdPath, ["--exec", "--root", root, "--token", TOKEN]);
const base = `http://127.0.0.1:${skiffd.port}`;
const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
const consoleErrors = [];
// While skiffd is down on purpose, the browser says so in the console: those
// lines are expected then, and only then.
let outage = false;
let page;

try {
  page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 760 });
  page.on("console", (m) => {
    if (m.type() === "error" && !(outage && /net::ERR_(CONNECTION_REFUSED|EMPTY_RESPONSE|INCOMPLETE_CHUNKED_ENCODING|CONNECTION_RESET)/.test(m.text()))) {
      consoleErrors.push(m.text());
    }
  });
  page.on("pageerror", (e) => consoleErrors.push("page error: " + e.message));
  const waitFor = (fn, ...args) => page.waitForFunction(fn, { timeout: WAIT, polling: 50 }, ...args);
  const rowsText = () => page.$eval(".log .rows", (el) => el.innerText);

  await step("the page asks for the token once and keeps it for the tab", async () => {
    await page.goto(base + "/");
    await page.waitForSelector("form.token input[type=password]", { timeout: WAIT });
    await page.type("form.token input", "not-the-token");
    await page.click("form.token button");
    await page.waitForSelector("form.token .err", { timeout: WAIT });
    await page.type("form.token input", TOKEN);
    await page.click("form.token button");
    await page.waitForSelector("#publishes", { timeout: WAIT });
    const kept = await page.evaluate(() => sessionStorage.getItem("skiffd.token"));
    if (kept !== TOKEN) throw new Error("sessionStorage holds " + kept);
    await page.reload();
    await page.waitForSelector("#publishes", { timeout: WAIT });
    if (await page.$("form.token")) throw new Error("asked again after a reload");
    if ((await page.content()).includes(TOKEN)) throw new Error("the token is shown in the page");
  });

  const first = await publish(skiffd.port, TOKEN, "dev", dev);
  await step("the list shows the publish as it starts", async () => {
    const row = await page.waitForSelector(`tr.publish[data-build="${first.build_id}"]`, { timeout: WAIT });
    const cells = await row.$$eval("td", (tds) => tds.map((td) => td.innerText));
    const want = ["shop", "dev", first.build_id, "api, web"];
    if (want.some((w, i) => cells[i] !== w)) throw new Error("row " + JSON.stringify(cells));
  });

  const api = '.service[data-service="api"]';
  const apiStage = (n) => `${api} li:nth-child(${n}) .stage`;
  await step("a publish's stages change state live", async () => {
    await page.click(`tr.publish[data-build="${first.build_id}"]`);
    await page.waitForSelector(`${apiStage(2)}[data-state="running"]`, { timeout: WAIT });
    await page.waitForSelector(`${apiStage(1)}[data-state="done"]`, { timeout: WAIT });
  });

  await step("log lines appear while the step runs", async () => {
    await page.click(apiStage(2));
    await waitFor((sel) => {
      const rows = document.querySelector(".log .rows");
      const stage = document.querySelector(sel);
      return rows && stage && /tick \d/.test(rows.innerText) && stage.dataset.state === "running";
    }, apiStage(2));
    const before = (await rowsText()).match(/tick \d+/g).length;
    // The running stage's duration counts on between skiffd's answers.
    const dur = await page.$eval(`${apiStage(2)} .dur`, (e) => e.textContent);
    await waitFor((sel, was) => document.querySelector(sel).textContent !== was, `${apiStage(2)} .dur`, dur);
    await waitFor(() => /tick 16\b/.test(document.querySelector(".log .rows").innerText));
    const after = (await rowsText()).match(/tick \d+/g).length;
    if (after <= before) throw new Error(`${before} tick lines, then ${after}`);
    await page.waitForSelector(`${apiStage(2)}[data-state="done"]`, { timeout: WAIT });
  });

  await step("the failing step fails its stage and the publish", async () => {
    await page.waitForSelector('.service[data-service="web"] li:nth-child(2) .stage[data-state="failed"]', { timeout: WAIT });
    await page.waitForSelector("#publish-state.s-failed", { timeout: WAIT });
    const skipped = await page.$$('.service[data-service="web"] .stage[data-state="skipped"]');
    if (skipped.length !== 0) throw new Error("the failed stage was the last; nothing is skipped");
  });

  // A link to line 5 of the colour stage, opened in the tab.
  const stageId = await page.$eval(apiStage(1), (el) => el.dataset.stage);
  const linkTo = (hash) =>
    `${base}/?${new URLSearchParams({ projectId: first.project_id, env: "dev", build: first.build_id, service: "api", stage: stageId })}${hash}`;
  await step("#L5 opens the log at line 5 and highlights it", async () => {
    await page.goto(linkTo("#L5"));
    await page.waitForSelector(".row.hl", { timeout: WAIT });
    await waitFor(() => document.querySelectorAll(".row").length > 30);
    const hl = await page.$$eval(".row.hl", (rows) => rows.map((r) => r.id));
    if (hl.join() !== "L5") throw new Error("highlighted " + hl.join());
    await page.keyboard.down("Shift");
    await page.click(".row#L9 a.ln");
    await page.keyboard.up("Shift");
    await waitFor(() => location.hash === "#L5-L9" && document.querySelectorAll(".row.hl").length === 5);
  });

  await step("colours are rendered as styles, not escape codes", async () => {
    const red = await page.$$eval(".row .ansi-red-fg", (els) => els.map((e) => [e.textContent, getComputedStyle(e).color]));
    if (!red.some(([t]) => t === "red alert")) throw new Error("no red span: " + JSON.stringify(red));
    const plainColour = await page.$eval(".row .tx", (e) => getComputedStyle(e).color);
    if (red[0][1] === plainColour) throw new Error("red text has the plain colour " + plainColour);
    const bold = await page.$$eval(".row .b.ansi-green-fg", (els) => els.map((e) => [e.textContent, getComputedStyle(e).fontWeight]));
    if (!bold.some(([t, w]) => t === "bold green" && Number(w) >= 600)) throw new Error("bold green: " + JSON.stringify(bold));
    const text = await rowsText();
    if (text.includes("\x1b")) throw new Error("escape characters in the text");
    const lines = await page.$$eval(".row .tx", (els) => els.map((e) => e.textContent));
    if (!lines.includes("red alert and bold green")) throw new Error("no line reads 'red alert and bold green'");
    const blue = await page.$$eval(".row .ansi-blue-fg", (els) => els.map((e) => e.textContent));
    if (!blue.includes("blue starts") || !blue.includes("still blue")) throw new Error("blue: " + JSON.stringify(blue));
    if (!lines.includes("progress 100%") || lines.some((l) => l.includes("progress 10%progress"))) {
      throw new Error("a carriage return's line shows more than its last state");
    }
  });

  // The picture of the README: a failed publish, a coloured log, lines 5 to 9
  // highlighted.
  await page.screenshot({ path: join(outDir, "page.png") });

  await step("search counts the matches and steps through them", async () => {
    await page.type(".bar input[type=search]", "NEEDLE");
    await waitFor(() => document.querySelector(".bar .count").dataset.count === "30").catch(async (e) => {
      throw new Error(e.message + "; count: " + (await page.$eval(".bar .count", (c) => c.textContent)));
    });
    const count = () => page.$eval(".bar .count", (e) => e.textContent);
    if ((await count()) !== "1 of 30") throw new Error(await count());
    await page.keyboard.press("Enter");
    await waitFor(() => document.querySelector(".bar .count").textContent === "2 of 30");
    await page.click(".bar button.prev");
    await page.click(".bar button.prev");
    await waitFor(() => document.querySelector(".bar .count").textContent === "30 of 30");
    // The current match is marked on its line, which is in view.
    await waitFor(() => {
      const cur = document.querySelector("mark.cur");
      if (!cur || cur.textContent !== "needle" || !cur.closest(".row").textContent.endsWith("needle line 30")) return false;
      const box = document.querySelector(".log").getBoundingClientRect();
      const at = cur.getBoundingClientRect();
      return at.top >= box.top && at.bottom <= box.bottom;
    });
  });

  await step("scrolling up pauses following, the end resumes it", async () => {
    await page.goto(linkTo(""));
    await waitFor(() => document.querySelectorAll(".row").length > 30);
    const follow = () => page.$eval(".follow", (b) => b.className);
    await waitFor(() => document.querySelector(".follow").classList.contains("on"));
    // Following draws the end a frame later: scroll up only from there, and
    // only once there is more than the step back to scroll through.
    await waitFor(() => {
      const el = document.querySelector(".log");
      return el.scrollHeight - el.clientHeight > 200 && el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
    });
    await page.$eval(".log", (el) => el.scrollBy(0, -200));
    await waitFor(() => document.querySelector(".follow").classList.contains("off"));
    await page.$eval(".log", (el) => el.scrollTo(0, el.scrollHeight));
    await waitFor(() => document.querySelector(".follow").classList.contains("on"));
    if (!(await follow()).includes("on")) throw new Error(await follow());
  });

  await step("Stop ends the running pipeline", async () => {
    const waiting = await publish(skiffd.port, TOKEN, "qa", qa);
    await page.goto(`${base}/?${new URLSearchParams({ projectId: waiting.project_id, env: "qa", build: waiting.build_id })}`);
    await page.waitForSelector('.stage[data-state="running"]', { timeout: WAIT });
    await waitFor(() => document.querySelector(".log .rows") && document.querySelector(".log .rows").innerText.includes("waiting for a stop"));
    await page.click("button.stop");
    await page.waitForSelector('.stage[data-state="failed"]', { timeout: WAIT });
    await page.waitForSelector("#publish-state.s-failed", { timeout: WAIT });
    await waitFor(() => document.querySelector(".log .rows").innerText.includes("stopped by request"));
    if (await page.$("button.stop")) throw new Error("an ended publish still offers Stop");
  });

  await step("a log that grows past what the tab keeps lets its first lines go, numbers kept", async () => {
    const grown = await publish(skiffd.port, TOKEN, "big", [serviceInfo("api", ["seq 1 200000"])]);
    await page.goto(`${base}/?${new URLSearchParams({ projectId: grown.project_id, env: "big", build: grown.build_id })}`);
    await waitFor(() => /^ended/.test(document.querySelector(".stream")?.textContent ?? ""));
    // The rows are drawn at the next frame after the state line changes.
    await waitFor(() => [...document.querySelectorAll(".log .row .tx")].some((e) => e.textContent === "200000"))
      .catch(() => { throw new Error("the end is not in view"); });
    await page.$eval(".log", (el) => el.scrollTo(0, 0));
    await waitFor(() => document.querySelector(".log .row .ln")?.textContent !== "1");
    // Rows read their number less the 7 lines skiffd writes before the step's.
    const top = await page.$$eval(".log .row", (rows) => rows.slice(0, 40).map((r) => [Number(r.querySelector(".ln").textContent), r.querySelector(".tx").textContent]));
    if (top[0][0] <= 8 || top.some(([n, t]) => String(n - 7) !== t)) throw new Error("top rows " + JSON.stringify(top.slice(0, 3)));
    if (await page.$eval(".earlier", (b) => b.hidden)) throw new Error("no way to the lines let go");
  });

  await step("requests without the token or from another origin are refused", async () => {
    const bearer = { Authorization: "Bearer " + TOKEN };
    const cases = [
      ["GET", "/page/publishes", {}, 401],
      ["GET", "/page/publishes", { Authorization: "Bearer wrong" }, 401],
      ["GET", "/page/publishes", { ...bearer, Origin: "http://evil.example" }, 403],
      ["GET", "/page/publishes", { ...bearer, "Sec-Fetch-Site": "cross-site" }, 403],
      ["POST", "/page/stop?projectId=1&env=dev", { ...bearer, "Content-Type": "application/json", Origin: "http://evil.example" }, 403],
      ["POST", "/page/stop?projectId=1&env=dev", { ...bearer, "Content-Type": "application/json" }, 403],
      ["POST", "/page/stop?projectId=1&env=dev", { "Content-Type": "application/json", Origin: base }, 401],
      ["POST", "/page/stop?projectId=1&env=dev", { ...bearer, "Content-Type": "text/plain", Origin: base }, 415],
      ["POST", "/page/stop?projectId=1&env=dev", { ...bearer, "Content-Type": "application/json", Origin: base }, 413, "x".repeat(4096)],
      ["POST", "/page/stop?projectId=99&env=dev", { ...bearer, "Content-Type": "application/json", Origin: base }, 404],
      ["GET", "/", { Host: "evil.example" }, 403],
      ["GET", "/page/publishes", { ...bearer, Host: "evil.example" }, 403],
    ];
    for (const [method, path, hdrs, want, body] of cases) {
      const got = await request(method, path, hdrs, body);
      if (got.status !== want) throw new Error(`${method} ${path} ${JSON.stringify(hdrs)}: ${got.status}, want ${want}`);
    }
    // The log stream takes the page's token only from the page's origin.
    const sse = `/api/deployment/publish/logs/sse?projectId=${first.project_id}&env=dev&service=api`;
    const stolen = await request("GET", sse, { ...bearer, Origin: "http://evil.example" });
    if (!/"code":401/.test(stolen.body)) throw new Error("the stream answered another origin: " + stolen.body.slice(0, 200));
    const own = await request("GET", sse, bearer);
    if (!own.body.includes("needle line 30")) throw new Error("the stream refused the page's token");
    const served = await request("GET", "/", {});
    if (served.headers["content-security-policy"] !== "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'" ||
        served.headers["x-content-type-options"] !== "nosniff" || served.headers["access-control-allow-origin"] !== undefined) {
      throw new Error("headers " + JSON.stringify(served.headers));
    }
  });

  await step("a long log shows its end, numbered, and earlier lines on demand", async () => {
    // The made-up lines of preview mode: "[preview] step 1 synthetic line N",
    // after skiffd's own lines, so a row's number minus N is the same for all.
    const preview = await startSkiffd(skiffdPath, ["--preview-log-bytes", String(12 << 20)]);
    try {
      const long = await publish(preview.port, "", "dev", [serviceInfo("api", ["make"])]);
      await page.goto(`http://127.0.0.1:${preview.port}/?${new URLSearchParams({ projectId: long.project_id, env: "dev", build: long.build_id })}`);
      const rows = () => page.$$eval(".log .row", (els) => els.map((r) => [Number(r.querySelector(".ln").textContent), r.querySelector(".tx").textContent]));
      const offsets = (list) => new Set(list.filter(([, t]) => /synthetic line \d/.test(t)).map(([n, t]) => n - Number(/synthetic line (\d+)/.exec(t)[1])));
      await waitFor(() => document.querySelectorAll(".log .row").length > 10 && !document.querySelector(".earlier").hidden);
      // The whole log first: while its end still comes, the view is redrawn under the clicks.
      await waitFor(() => /^ended/.test(document.querySelector(".stream")?.textContent ?? ""));
      const end = await rows();
      if (end[0][0] <= 1) throw new Error("the view starts at line " + end[0][0]);
      const shift = offsets(end);
      if (shift.size !== 1 || [...shift][0] <= 0) throw new Error("line numbers off: " + [...shift]);
      // Only what is in view is drawn.
      if (end.length > 200) throw new Error(end.length + " rows drawn");
      const firstShown = await page.$eval(".log", (el) => {
        el.scrollTo(0, 0);
        return el.scrollHeight;
      });
      await page.click(".earlier");
      await waitFor((h) => document.querySelector(".log").scrollHeight > h, firstShown);
      await page.$eval(".log", (el) => el.scrollTo(0, 0));
      await waitFor((n) => {
        const ln = document.querySelector(".log .row .ln");
        return ln && Number(ln.textContent) < n;
      }, end[0][0]);
      const earlier = await rows();
      const both = offsets(earlier);
      if (both.size !== 1 || [...both][0] !== [...shift][0]) throw new Error("earlier lines numbered off: " + [...both]);
    } finally {
      // Away first: the page's requests to a skiffd that is gone would be
      // errors in its console.
      await page.goto("about:blank");
      const status = await preview.stop();
      if (status !== 0 || /Sanitizer/.test(preview.log())) throw new Error(`preview skiffd: status ${status}: ${preview.log().slice(-2000)}`);
    }
  });

  await step("after a lost connection the log resumes where it was, without a line twice", async () => {
    // skiffd killed while a step prints, started again on its port and
    // state: the page reconnects at its offset and reads the rest, which
    // ends with the line the restart adds.
    const state = mkdtempSync(join(tmpdir(), "skiffd-page-state-"));
    const args = ["--exec", "--root", root, "--state-dir", state];
    let live = await startSkiffd(skiffdPath, args);
    const port = live.port;
    try {
      const run = await publish(port, "", "dev", [serviceInfo("api", ["for i in $(seq 1 400); do echo \"count $i\"; sleep 0.05; done"])]);
      await page.goto(`http://127.0.0.1:${port}/?${new URLSearchParams({ projectId: run.project_id, env: "dev", build: run.build_id })}`);
      await waitFor(() => /count 5\b/.test(document.querySelector(".log .rows")?.innerText ?? ""));
      outage = true;
      await live.stop("SIGKILL");
      await waitFor(() => /reconnecting/.test(document.querySelector(".stream").textContent));
      live = await startSkiffd(skiffdPath, args, port);
      await waitFor(() => /stopped while this stage ran/.test(document.querySelector(".log .rows").innerText));
      outage = false;
      const counts = await page.$$eval(".log .row .tx", (els) => els.map((e) => e.textContent).filter((t) => /^count \d+$/.test(t)).map((t) => Number(t.slice(6))));
      if (counts.length < 5 || counts.some((n, i) => n !== i + 1)) throw new Error("counts " + counts.join(","));
      await page.goto("about:blank");
    } finally {
      outage = false;
      await live.stop();
      rmSync(state, { recursive: true, force: true });
    }
  });

  check("the browser console shows no error", consoleErrors.length === 0, consoleErrors.join(" | "));
} catch (e) {
  check("the run", false, e.stack || String(e));
} finally {
  await browser.close().catch(() => {});
  const status = await skiffd.stop();
  // A sanitizer build's report would otherwise go by unseen.
  check("skiffd ends cleanly, without a sanitizer's report", status === 0 && !/Sanitizer/.test(skiffd.log()),
    `status ${status}: ${skiffd.log().slice(-2000)}`);
  rmSync(root, { recursive: true, force: true });
}

// A request as any client (or another site's script) could send it.
function request(method, path, headers, body = method === "POST" ? "{}" : undefined) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: skiffd.port, method, path, headers }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on("error", reject);
    req.setTimeout(WAIT, () => req.destroy(new Error("no answer")));
    req.end(body);
  });
}

const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
