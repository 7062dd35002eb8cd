// Prints the tonal colour roles of the light and the dark theme, derived from the brand seed, as the C++ table
// kept in src/ui/shell/tonal_roles.inc. Run through scripts/colours/derive.
import { Hct, MaterialDynamicColors, SchemeTonalSpot } from "@material/material-color-utilities";

const seed = 0xff086aff;
const roles = [
  ["secondaryContainer", MaterialDynamicColors.secondaryContainer],
  ["onSecondaryContainer", MaterialDynamicColors.onSecondaryContainer],
  ["primaryContainer", MaterialDynamicColors.primaryContainer],
  ["onPrimaryContainer", MaterialDynamicColors.onPrimaryContainer],
  ["surfaceContainerLow", MaterialDynamicColors.surfaceContainerLow],
  ["surfaceContainer", MaterialDynamicColors.surfaceContainer],
  ["surfaceContainerHighest", MaterialDynamicColors.surfaceContainerHighest],
  ["onSurfaceVariant", MaterialDynamicColors.onSurfaceVariant],
  ["error", MaterialDynamicColors.error],
  ["onError", MaterialDynamicColors.onError],
  ["errorContainer", MaterialDynamicColors.errorContainer],
  ["onErrorContainer", MaterialDynamicColors.onErrorContainer],
  ["outline", MaterialDynamicColors.outline],
  ["outlineVariant", MaterialDynamicColors.outlineVariant],
  ["inverseSurface", MaterialDynamicColors.inverseSurface],
  ["inverseOnSurface", MaterialDynamicColors.inverseOnSurface],
];

const hex = (argb) => "0x" + (argb >>> 0).toString(16).toUpperCase().padStart(8, "0");
const lines = ["// Made by scripts/colours/derive.mjs from the seed " + hex(seed) + "; do not edit by hand."];
for (const dark of [false, true]) {
  const scheme = new SchemeTonalSpot(Hct.fromInt(seed), dark, 0.0);
  lines.push(`// ${dark ? "dark" : "light"}`);
  lines.push("{" + roles.map(([, role]) => hex(role.getArgb(scheme))).join(", ") + "},");
}
lines.push("// order: " + roles.map(([name]) => name).join(", "));
console.log(lines.join("\n"));
