// Building blocks shared by the protocol's schema modules.
import { z } from "zod";

export const MAX_SAFE_INTEGER = Number.MAX_SAFE_INTEGER;

// Hyphenated UUID with version 1-8 and variant 8/9/a/b, or the nil and max values.
const UUID_PATTERN =
  /^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|0{8}-0{4}-0{4}-0{4}-0{12}|f{8}-f{4}-f{4}-f{4}-f{12})$/i;
export const uuidSchema = z.string().regex(UUID_PATTERN);

export const nonNegativeInt = z.number().int().min(0);
// Lengths are counted in UTF-16 code units, as the pages and the desktop count
// them (zod's own length checks count code points).
export const text = (max, min = 0) =>
  z.string().refine((s) => s.length >= min && s.length <= max, {
    message: `Expected ${min} to ${max} UTF-16 code units.`,
  });
export const strictType = (type, shape) => z.strictObject({ type: z.literal(type), ...shape });
