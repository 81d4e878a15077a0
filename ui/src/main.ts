// First: its request goes out before the rest of the page is evaluated.
import "./lib/stores/settingsAnswer";
import { mount } from "svelte";
import App from "./App.svelte";
import "./features";
import "virtual:interface-font.css";
import "./app.css";

const target = document.getElementById("app");
if (!target) throw new Error("missing #app container");

mount(App, { target });
