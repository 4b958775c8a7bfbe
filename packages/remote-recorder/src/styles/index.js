// OVStyles: finds the images and fonts a page's stylesheets refer to, and
// compiles each sheet into one text with its imports flattened and those
// resources inlined. The desktop evaluates it inside a function of its own,
// so nothing of it stays in the page.
//
// A sheet that cannot be parsed, or that imports an address no URL can be made
// of, is left out: it lists no resources and gets no compiled entry (one broken
// sheet must not cost the page all its styles). Sheets importing a broken one
// import nothing in its place.
import postcss from "postcss";
import valueParser from "postcss-value-parser";

const captureLimit = 12 * 1024 * 1024;
const maxImportDepth = 16;

const isUrlFunction = (node) => node.type === "function" && node.value.toLowerCase() === "url";
const firstValue = (node) => node.nodes[0]?.value ?? "";
const keptAsIs = (value) => value === "" || /^data:/i.test(value) || value.startsWith("#");

function parse(text) {
  try {
    return postcss.parse(text);
  } catch {
    return null;
  }
}

export function resources(sheets) {
  const found = new Map();
  for (const [url, sheet] of Object.entries(sheets)) {
    const root = parse(sheet.text);
    if (!root) continue;
    root.walkDecls((decl) => {
      valueParser(decl.value).walk((node) => {
        if (!isUrlFunction(node)) return;
        const value = firstValue(node);
        if (keptAsIs(value)) return;
        let address;
        try {
          address = new URL(value, url);
        } catch {
          return;
        }
        address.hash = "";
        found.set(address.href, sheet.frameId);
      });
    });
  }
  return [...found].map(([url, frameId]) => ({ url, frameId }));
}

export function compile(sheets, inlined) {
  const has = (url) => Object.prototype.hasOwnProperty.call(sheets, url);

  // The compiled text of `url`, or null when the sheet cannot be parsed.
  function visit(url, path) {
    if (!has(url) || path.has(url) || path.size >= maxImportDepth) return "";
    const inner = new Set(path).add(url);
    const root = parse(sheets[url].text);
    if (!root) return null;

    const imports = [];
    root.walkAtRules((rule) => {
      if (rule.name.toLowerCase() === "import") imports.push(rule);
    });
    for (const rule of imports) {
      const nodes = valueParser(rule.params).nodes.filter((n) => n.type !== "space" && n.type !== "comment");
      const first = nodes[0];
      let address = "";
      if (first?.type === "string") address = first.value;
      else if (first && isUrlFunction(first)) address = firstValue(first);
      if (!address) continue;
      const resolved = new URL(address, url).href; // throws: the importing sheet is left out
      let css = has(resolved) ? visit(resolved, inner) : null;
      if (css === null) {
        rule.remove();
        continue;
      }
      let next = 1;
      let layer;
      let condition;
      const layerNode = nodes[next];
      if (layerNode?.type === "function" && layerNode.value.toLowerCase() === "layer") {
        layer = valueParser.stringify(layerNode.nodes);
        next++;
      } else if (layerNode?.type === "word" && layerNode.value.toLowerCase() === "layer") {
        layer = "";
        next++;
      }
      const supportsNode = nodes[next];
      if (supportsNode?.type === "function" && supportsNode.value.toLowerCase() === "supports") {
        condition = valueParser.stringify(supportsNode.nodes);
        next++;
      }
      const media = nodes.slice(next).map((n) => valueParser.stringify(n)).join(" ");
      if (media) css = `@media ${media}{${css}}`;
      if (condition !== undefined) css = `@supports (${condition}){${css}}`;
      if (layer !== undefined) css = `@layer ${layer}{${css}}`;
      const replacement = postcss.parse(css).nodes;
      if (replacement.length === 0) rule.remove();
      else rule.replaceWith(...replacement);
    }

    root.walkDecls((decl) => {
      const value = valueParser(decl.value);
      let changed = false;
      value.walk((node) => {
        if (!isUrlFunction(node)) return;
        const raw = firstValue(node);
        if (keptAsIs(raw)) return false;
        let address;
        try {
          address = new URL(raw, url);
        } catch {
          return false;
        }
        const fragment = address.hash;
        address.hash = "";
        const target = (Object.prototype.hasOwnProperty.call(inlined, address.href) ? inlined[address.href] : address.href) + fragment;
        node.nodes = [{ type: "string", value: target, quote: '"' }];
        node.before = "";
        node.after = "";
        changed = true;
        return false;
      });
      if (changed) decl.value = value.toString();
    });

    root.walkAtRules((rule) => {
      if (rule.name.toLowerCase() === "charset") rule.remove();
    });
    const text = root.toString();
    return text.trim() === "" ? "/* empty stylesheet */" : text;
  }

  const result = {};
  let size = 0;
  for (const url of Object.keys(sheets)) {
    let css;
    try {
      css = visit(url, new Set());
    } catch {
      continue;
    }
    if (css === null) continue;
    size += css.length;
    if (size > captureLimit) throw new Error("Styles exceed capture limit");
    result[url] = css;
  }
  return result;
}
