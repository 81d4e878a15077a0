import { mount } from "svelte";
import App from "./App.svelte";
import { inShell, invoke } from "./lib/bridge";
import "./app.css";

const target = document.getElementById("app");
if (!target) throw new Error("missing #app container");

mount(App, { target });

// The window is created hidden; show it once the first screen is rendered.
if (inShell) {
  invoke("window_reveal", {}).catch((error: unknown) => {
    console.warn("show window failed", error);
  });
}
