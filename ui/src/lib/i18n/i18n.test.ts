import { describe, expect, it, vi } from "vitest";
import { applyLanguage, I18n, NAMESPACES, resolveLanguage, type TableFiles } from "./i18n.svelte";

type Tables = Record<string, Record<string, Record<string, string>>>;

// Loaders for every namespace of the given languages, counting each load.
function files(tables: Tables, failing: string[] = []) {
  const loads: string[] = [];
  const out: TableFiles = {};
  for (const [language, byNs] of Object.entries(tables)) {
    for (const ns of NAMESPACES) {
      const path = `./locales/${language}/${ns}.json`;
      out[path] = async () => {
        loads.push(path);
        if (failing.includes(path)) throw new Error("offline");
        return { default: byNs[ns] ?? {} };
      };
    }
  }
  return { files: out, loads };
}

const TABLES: Tables = {
  en: {
    core: { "앨범 순": "Album", "재생@@category": "Playback", "채널 {n}개": "{n} {n|channel|channels}", 공통: "en" },
    music: { "앨범 순": "Album (music)" },
    tools: { "앨범 순": "By album" },
  },
  ja: { core: { 공통: "共通" } },
};

describe("the i18n store", () => {
  it("shows Korean without any table and strips the context part", () => {
    const store = new I18n({});
    expect(store.t("재생@@category")).toBe("재생");
    expect(store.t("채널 {n}개", { n: 3 })).toBe("채널 3개");
    expect(store.tag).toBe("ko-KR");
  });

  it("rewords the keys of Korean's own table and shows every other key itself", async () => {
    const store = new I18n({
      "./locales/ko/linux.json": async () => ({ default: { "탐색기에서 보기": "파일 관리자에서 보기" } }),
    });
    await store.set("ko");
    expect(store.t("탐색기에서 보기")).toBe("파일 관리자에서 보기");
    expect(store.t("재생@@category")).toBe("재생");
  });

  it("merges namespaces in order, a later one winning", async () => {
    const store = new I18n(files(TABLES).files);
    await store.set("en");
    expect(store.t("앨범 순")).toBe("By album");
    expect(store.t("재생@@category")).toBe("Playback");
    expect(store.t("채널 {n}개", { n: 1 })).toBe("1 channel");
    expect(store.tag).toBe("en-US");
  });

  it("falls back from Japanese to English, then to the Korean key", async () => {
    const store = new I18n(files(TABLES).files);
    await store.set("ja");
    expect(store.t("공통")).toBe("共通");
    expect(store.t("재생@@category")).toBe("Playback");
    expect(store.t("없는 {name:을} 키@@ctx", { name: "음악" })).toBe("없는 음악 키");
  });

  it("loads a language's files once and reports each switch", async () => {
    const { files: f, loads } = files(TABLES);
    const switched = vi.fn();
    const store = new I18n(f, switched);
    await store.set("ja");
    await store.set("ko");
    await store.set("ja");
    expect(loads.filter((p) => p.includes("/ja/"))).toHaveLength(NAMESPACES.length);
    expect(loads.filter((p) => p.includes("/en/"))).toHaveLength(NAMESPACES.length);
    expect(switched.mock.calls.map((c) => c[0])).toEqual(["ja-JP", "ko-KR", "ja-JP"]);
  });

  it("keeps the previous language when a file fails, and tries again next time", async () => {
    const { files: f, loads } = files(TABLES, ["./locales/en/music.json"]);
    const store = new I18n(f);
    await expect(store.set("en")).rejects.toThrow("offline");
    expect(store.locale).toBe("ko");
    await expect(store.set("en")).rejects.toThrow("offline");
    expect(loads.filter((p) => p === "./locales/en/core.json")).toHaveLength(2);
  });

  it("lets only the newest switch land when tables arrive out of order", async () => {
    let releaseJa: () => void = () => {};
    const gate = new Promise<void>((r) => (releaseJa = r));
    const f = files(TABLES).files;
    const slow: TableFiles = { ...f };
    for (const ns of NAMESPACES) {
      const path = `./locales/ja/${ns}.json`;
      const load = f[path]!;
      slow[path] = async () => {
        await gate;
        return load();
      };
    }
    const store = new I18n(slow);
    const ja = store.set("ja");
    await store.set("en");
    releaseJa();
    await ja;
    expect(store.locale).toBe("en");
  });

  describe("with the first screen's texts", () => {
    const FIRST = { "앨범 순": "By album" };
    const withFirst = (first: () => Promise<{ default: Record<string, string> }>) => {
      const made = files(TABLES);
      return { ...made, files: { ...made.files, "./first-screen/en": first } as TableFiles };
    };

    it("shows them alone, then the whole tables once completed, with one switch", async () => {
      const { files: f, loads } = withFirst(async () => ({ default: FIRST }));
      const switched = vi.fn();
      const store = new I18n(f, switched);
      await store.set("en", { firstScreen: true });
      expect(loads).toEqual([]);
      expect([store.locale, store.t("앨범 순"), store.t("재생@@category")]).toEqual(["en", "By album", "재생"]);
      await Promise.all([store.complete(), store.complete()]);
      expect(store.t("재생@@category")).toBe("Playback");
      expect(loads.filter((p) => p === "./locales/en/core.json")).toHaveLength(1);
      expect(switched).toHaveBeenCalledTimes(1);
    });

    it("takes the whole tables at once when they fail to load, when cached, or for Korean", async () => {
      const failing = new I18n(withFirst(() => Promise.reject(new Error("offline"))).files);
      await failing.set("en", { firstScreen: true });
      expect(failing.t("재생@@category")).toBe("Playback");

      const first = vi.fn(async () => ({ default: FIRST }));
      const cached = new I18n(withFirst(first).files);
      await cached.set("en");
      await cached.set("ko", { firstScreen: true });
      await cached.set("en", { firstScreen: true });
      expect(first).not.toHaveBeenCalled();
      expect(cached.t("재생@@category")).toBe("Playback");
    });

    it("leaves a language chosen while the whole tables load as it is", async () => {
      let release: () => void = () => {};
      const gate = new Promise<void>((r) => (release = r));
      const { files: f } = withFirst(async () => ({ default: FIRST }));
      const core = f["./locales/en/core.json"]!;
      const store = new I18n({ ...f, "./locales/en/core.json": () => gate.then(core) });
      await store.set("en", { firstScreen: true });
      const completing = store.complete();
      await store.set("ko");
      release();
      await completing;
      expect([store.locale, store.t("재생@@category")]).toEqual(["ko", "재생"]);
    });
  });

  it("treats a language without files as Korean texts", async () => {
    const store = new I18n({});
    await store.set("fr");
    expect(store.locale).toBe("fr");
    expect(store.t("재생@@category")).toBe("재생");
    expect(store.tag).toBe("ko-KR");
  });
});

describe("resolving the language setting", () => {
  const outside = (preferred: string[]) => ({ inShell: false, resolve: vi.fn(), preferred: () => preferred });

  it("uses a fixed code as it is and never asks the backend", async () => {
    const via = { inShell: true, resolve: vi.fn(), preferred: () => [] };
    await expect(resolveLanguage("ja", via)).resolves.toBe("ja");
    expect(via.resolve).not.toHaveBeenCalled();
  });

  it("asks the backend for auto inside the shell, else the preferred languages", async () => {
    await expect(resolveLanguage("auto", { inShell: true, resolve: async () => "zh", preferred: () => [] })).resolves.toBe("zh");
    await expect(
      resolveLanguage("auto", { inShell: true, resolve: () => Promise.reject("no"), preferred: () => ["ja-JP"] }),
    ).resolves.toBe("ja");
    await expect(resolveLanguage("auto", { inShell: true, resolve: async () => "", preferred: () => [] })).resolves.toBe("en");
    await expect(resolveLanguage("auto", outside(["fr-FR", "ja-JP"]))).resolves.toBe("ja");
    await expect(resolveLanguage("auto", outside(["fr-FR"]))).resolves.toBe("en");
  });

  it("lets only the newest apply land when an older answer comes late", async () => {
    let answer: (code: string) => void = () => {};
    const via = { inShell: true, resolve: () => new Promise<string>((r) => (answer = r)), preferred: () => [] };
    const set = vi.fn(async () => {});
    const first = applyLanguage("auto", via, { set });
    await applyLanguage("ko", via, { set });
    answer("en");
    await first;
    expect(set.mock.calls).toEqual([["ko", {}]]);
  });
});
