import { describe, expect, it } from "vitest";
import { groupLibrary } from "../lib/music/library";
import { song } from "../lib/music/testing";
import { albumMenu } from "./menus";

const moreBy = (entries: ReturnType<typeof albumMenu>) =>
  entries.find((e) => typeof e === "object" && "label" in e && e.label.endsWith("더 보기")) as { label: string; disabled?: boolean };

describe("album menu", () => {
  // Mixed-artist albums get no artist page of their own, so "More by" must not lead to one.
  it.each<[string, boolean, ReturnType<typeof song>[]]>([
    ["a mixed-artist album", true, [song("/m/x/1.mp3", { artist: "Ann" }), song("/m/x/2.mp3", { artist: "Bob" })]],
    ["an album with no artist tags", true, [song("/m/y/1.mp3"), song("/m/y/2.mp3")]],
    ["an album of one artist", false, [song("/m/z/1.mp3", { artist: "Ann" }), song("/m/z/2.mp3", { artist: "Ann" })]],
    ["an album with an album artist", false, [song("/m/w/1.mp3", { artist: "Ann", album: "W", albumArtist: "Band" }), song("/m/w/2.mp3", { artist: "Bob", album: "W", albumArtist: "Band" })]],
  ])("offers More by for %s (disabled: %s)", (_what, disabled, songs) => {
    const [album] = groupLibrary(songs, "posix").albums;
    expect(Boolean(moreBy(albumMenu(album!)).disabled)).toBe(disabled);
  });
});
