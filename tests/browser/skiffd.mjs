// What the page's test and benchmark share: a real skiffd on a free port,
// publishes sent as skiffctl sends them, and chromium's place and flags.
import { spawn, execFileSync } from "node:child_process";
import { existsSync } from "node:fs";

// Starts skiffd on 127.0.0.1 with a throw-away state; resolves once it
// listens, with its port, its log (standard error) so far and a stop() that
// ends it and waits.
// Without --state-dir among args the state is thrown away; port 0 is any
// free port.
export function startSkiffd(path, args, port = 0) {
  const state = args.includes("--state-dir") ? [] : ["--ephemeral"];
  const child = spawn(path, ["--listen", `127.0.0.1:${port}`, ...state, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => {
    if (err.length < 1 << 20) err += d;
  });
  const ended = new Promise((resolve) => child.on("exit", resolve));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^skiffd listening on 127\.0\.0\.1:(\d+) /.exec(out);
      if (!m) return;
      resolve({
        port: Number(m[1]),
        log: () => err,
        // Ends skiffd (SIGTERM, or the signal given); resolves with its exit
        // status.
        stop: async (signal = "SIGTERM") => {
          child.kill(signal);
          return ended;
        },
      });
    });
    ended.then((code) => reject(new Error(`skiffd ended (${code}) before it listened: ${err}`)));
  });
}

export function serviceInfo(name, steps) {
  return { service_name: name, version: "1.0.0", runtime: "ombra-quon", work_dir: name, steps };
}

// A publish of the services in env of project "shop", as skiffctl deploy
// sends it; resolves with skiffd's answer (build_id, project_id).
export async function publish(port, token, env, services) {
  const body = {
    header: { user_id: "7", workspace_key: "ws" },
    env_name: env,
    yaml: "project: shop\n",
    publish_service_infos: services,
  };
  const res = await fetch(`http://127.0.0.1:${port}/api/deployment/publish`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Cookie: token },
    body: JSON.stringify(body),
  });
  const answer = await res.json();
  if (!answer.build_id) throw new Error("publish refused: " + JSON.stringify(answer));
  return { build_id: String(answer.build_id), project_id: String(answer.project_id) };
}

// chromium as the user has it: CHROMIUM, else the one on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // not this one
    }
  }
  return existsSync("/usr/bin/chromium") ? "/usr/bin/chromium" : "";
}

// Headless, with nothing that reaches out of the machine. Chromium will not
// start as root with its sandbox; nobody else loses it.
export function launchArgs() {
  const args = [
    "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--window-size=1100,760",
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return args;
}
