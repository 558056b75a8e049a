// bench/run page: skiffd's live page in headless chromium.
//   node bench/page.mjs SKIFFD RUNS LOG_MB
// - the time from a publish to its first log lines on the page, with the
//   page open on the list (a row appears, it is clicked) and open on the
//   publish's own address before it exists;
// - a LOG_MB log (made up by preview mode): the time to show its end, the
//   tab's JavaScript heap after that and after three "show earlier", and the
//   time a jump of the scroll position takes to be drawn.
// Prints one line per figure (medians of RUNS).
import { createRequire } from "node:module";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromiumPath, launchArgs, publish, serviceInfo, startSkiffd } from "../tests/browser/skiffd.mjs";

const require = createRequire(new URL("../tests/browser/package.json", import.meta.url));
const puppeteer = require("puppeteer-core");

const [skiffdPath, runsText = "5", logMbText = "100"] = process.argv.slice(2);
const runs = Number(runsText);
const logMb = Number(logMbText);
const WAIT = 120000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(0)} ms`;
const mib = (x) => `${(x / (1 << 20)).toFixed(1)} MiB`;

const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
const root = mkdtempSync(join(tmpdir(), "skiffd-page-bench-"));
mkdirSync(join(root, "api"));

// Every skiffd started, so that one a failed wait leaves behind is ended too.
const started = [];
async function skiffdWith(args) {
  const s = await startSkiffd(skiffdPath, args);
  started.push(s);
  return s;
}

async function newPage() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 760 });
  return page;
}
const rowsShow = (page, re) =>
  page.waitForFunction((src) => {
    const rows = document.querySelector(".log .rows");
    return rows && new RegExp(src).test(rows.innerText);
  }, { timeout: WAIT, polling: "raf" }, re);

try {
  // ---- publish to first line
  const step = "echo first-line-of-the-step; sleep 0.2";
  const fromList = { skiffd: [], step: [] };
  const fromUrl = { skiffd: [], step: [] };
  for (let i = 0; i < runs; i++) {
    for (const [mode, into] of [["list", fromList], ["url", fromUrl]]) {
      const skiffd = await skiffdWith(["--exec", "--root", root]);
      const page = await newPage();
      const base = `http://127.0.0.1:${skiffd.port}`;
      // A fresh skiffd numbers its first publish build 1 of project 1.
      await page.goto(mode === "list" ? base + "/" : `${base}/?projectId=1&env=dev&build=1`);
      await page.waitForSelector(mode === "list" ? "#publishes" : ".head", { timeout: WAIT });
      const t0 = performance.now();
      await publish(skiffd.port, "", "dev", [serviceInfo("api", [step])]);
      if (mode === "list") {
        await page.waitForSelector('tr.publish[data-build="1"]', { timeout: WAIT, polling: "raf" });
        await page.click('tr.publish[data-build="1"]');
      }
      await rowsShow(page, "\\[skiffd\\] build 1");
      into.skiffd.push(performance.now() - t0);
      // The step's line, not the step line skiffd shows before it: a row
      // reads its number, then the text.
      await rowsShow(page, "\\dfirst-line-of-the-step(\\n|$)");
      into.step.push(performance.now() - t0);
      await page.close();
      await skiffd.stop();
    }
  }
  console.log(`publish to first line, page on the list (row appears, clicked): ${ms(median(fromList.skiffd))} (skiffd's first line), ${ms(median(fromList.step))} (the step's)`);
  console.log(`publish to first line, page open on the publish's address:    ${ms(median(fromUrl.skiffd))} (skiffd's first line), ${ms(median(fromUrl.step))} (the step's)`);

  // ---- a long log
  const open = [];
  const heap = [];
  const heapEarlier = [];
  const jumps = [];
  const longOpen = [];
  const longAll = [];
  for (let i = 0; i < runs; i++) {
    const skiffd = await skiffdWith(["--preview-log-bytes", String(logMb << 20)]);
    await publish(skiffd.port, "", "dev", [serviceInfo("api", ["make"])]);
    const page = await newPage();
    const cdp = await page.createCDPSession();
    // Tasks of 50 ms or more are what a person feels as a frozen tab.
    await page.evaluateOnNewDocument(() => {
      window.longest = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.longest = Math.max(window.longest, e.duration);
      }).observe({ type: "longtask", buffered: true });
    });
    const t0 = performance.now();
    await page.goto(`http://127.0.0.1:${skiffd.port}/?projectId=1&env=dev&build=1&service=api&stage=1`);
    // The end of the log: its last made-up line is on the page.
    await page.waitForFunction(() => {
      const e = document.querySelector(".stream");
      return e && e.textContent.startsWith("ended") && document.querySelectorAll(".log .row").length > 10;
    }, { timeout: WAIT, polling: 50 });
    open.push(performance.now() - t0);
    longOpen.push(await page.evaluate(() => window.longest));
    await cdp.send("HeapProfiler.collectGarbage");
    heap.push((await page.metrics()).JSHeapUsedSize);
    // Jumps of the scroll position, each until it is drawn.
    const jump = await page.evaluate(async () => {
      const box = document.querySelector(".log");
      const times = [];
      for (let k = 0; k < 20; k++) {
        const t = performance.now();
        box.scrollTop = ((k * 7919) % 97) / 97 * box.scrollHeight;
        // The page draws in the frame after the scroll; the frame after that
        // starts once it is done.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        if (!document.querySelector(".log .row")) throw new Error("nothing drawn");
        times.push(performance.now() - t);
      }
      return times.sort((a, b) => a - b)[10];
    });
    jumps.push(jump);
    for (let k = 0; k < 3; k++) {
      const first = await page.$eval(".log", (el) => {
        el.scrollTop = 0;
        return el.scrollHeight;
      });
      await page.click(".earlier");
      await page.waitForFunction((h) => document.querySelector(".log").scrollHeight > h &&
        document.querySelector(".earlier").textContent === "Show earlier lines", { timeout: WAIT, polling: 50 }, first);
    }
    longAll.push(await page.evaluate(() => window.longest));
    await cdp.send("HeapProfiler.collectGarbage");
    heapEarlier.push((await page.metrics()).JSHeapUsedSize);
    await page.close();
    await skiffd.stop();
  }
  console.log(`${logMb} MB log: shown (its last 4 MiB) in ${ms(median(open))}; JS heap ${mib(median(heap))}, ` +
    `${mib(median(heapEarlier))} after three "show earlier" (16 MiB of it loaded)`);
  // The browser reports tasks of 50 ms and more only.
  const long = (x) => (x ? ms(x) : "none of 50 ms or more");
  console.log(`${logMb} MB log: longest task ${long(median(longOpen))} while it opens, ${long(median(longAll))} with the earlier loads; ` +
    `a scroll jump to anywhere: drawn and the next frame started ${median(jumps).toFixed(1)} ms after it (two frames at 60 Hz: 33.3)`);
} finally {
  await browser.close();
  // Those ended already answer at once.
  await Promise.all(started.map((s) => s.stop()));
  rmSync(root, { recursive: true, force: true });
}
