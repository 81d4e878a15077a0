// Command-line checks shared by the benchmarks.
import { accessSync, constants } from "node:fs";
import { resolve } from "node:path";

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
