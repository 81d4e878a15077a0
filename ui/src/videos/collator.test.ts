import { expect, it, vi } from "vitest";

// A collator loads the collation tables. The screen's module comes with the preload, so it makes
// its collator at the first sort.
it("makes its collator at the first sort, not when the module loads", async () => {
  const Real = Intl.Collator;
  const made = vi.spyOn(Intl, "Collator").mockImplementation(function (...args: ConstructorParameters<typeof Real>) {
    return new Real(...args);
  } as typeof Real);
  const { compareNames } = await import("./videos.svelte");
  expect(made).not.toHaveBeenCalled();
  expect(["Ep 10", "ep 2", "Ep 1"].sort(compareNames)).toEqual(["Ep 1", "ep 2", "Ep 10"]);
  compareNames("a", "b");
  expect(made).toHaveBeenCalledTimes(1);
});
