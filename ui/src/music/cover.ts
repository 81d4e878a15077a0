// The cover placeholder's letter and colours, from the name.
export function coverHue(name: string): number {
  let h = 0;
  for (const ch of name) h = (h * 31 + (ch.codePointAt(0) ?? 0)) % 360;
  return h;
}

export function coverLetter(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : "♪";
}

export function coverGradient(name: string): string {
  const h = coverHue(name);
  return `linear-gradient(135deg, hsl(${h}, 28%, 34%), hsl(${(h + 40) % 360}, 30%, 20%))`;
}
