// The texts of the page's first file in one language, made at build time.
declare module "virtual:first-screen-texts/*" {
  const texts: Readonly<Record<string, string>>;
  export default texts;
}
