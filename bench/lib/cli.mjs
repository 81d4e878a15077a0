// Command-line checks shared by the benchmarks.
import { accessSync, constants } from "node:fs";
import { resolve } from "node:path";
import { parseArgs } from "node:util";

// The absolute path of a program to start; a usage error when there is none to run.
export function executable(path, usage) {
  if (!path) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  const absolute = resolve(path);
  try {
    accessSync(absolute, constants.X_OK);
  } catch {
    console.error(`${absolute} is not an executable program`);
    process.exit(2);
  }
  return absolute;
}

// `--quen <path> [--runs N]`, the options of the benchmarks that time the real program.
export function quenRuns(script, defaultRuns) {
  const { values } = parseArgs({
    options: { quen: { type: "string" }, runs: { type: "string", default: String(defaultRuns) } },
  });
  return {
    binary: executable(values.quen, `${script} --quen <path to quen> [--runs N]`),
    runs: Math.max(1, Number(values.runs)),
  };
}

// Runs `body` with `env` added to the process environment (Quen.start reads the program and
// output folder from it), then puts the environment back.
export async function withEnv(env, body) {
  const saved = { ...process.env };
  Object.assign(process.env, env);
  try {
    return await body();
  } finally {
    process.env = saved;
  }
}
