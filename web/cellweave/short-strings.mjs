// A build step for the model's generated JavaScript glue: every string the model hands out (a
// cell's content, a sheet's name) goes through one TextDecoder call, which in the browsers costs
// more than a short string itself — most of the time a save spends reading cells. Short ASCII
// strings are read byte by byte instead; anything else still goes through the decoder.
import fs from 'node:fs';

const ORIGINAL = 'function decodeText(ptr, len) {';
const SHORT = 64;

export function patchGlue(source) {
  if (source.split(ORIGINAL).length !== 2) throw new Error('short-strings: the glue has no single decodeText to patch');
  return source.replace(ORIGINAL, `function decodeText(ptr, len) {
    if (len <= ${SHORT}) {
        const bytes = getUint8ArrayMemory0().subarray(ptr, ptr + len);
        for (let i = 0; i < len; i++) if (bytes[i] > 127) return decodeTextDecoder(ptr, len);
        // One flat string: one built by += is a chain that each later use has to flatten.
        return String.fromCharCode.apply(null, bytes);
    }
    return decodeTextDecoder(ptr, len);
}
function decodeTextDecoder(ptr, len) {`);
}

// The esbuild plugin that applies the patch to the model package's glue.
export const shortStrings = {
  name: 'short-strings',
  setup(build) {
    build.onLoad({ filter: /[\\/]@ironcalc[\\/]wasm[\\/]wasm\.js$/ }, args =>
      ({ contents: patchGlue(fs.readFileSync(args.path, 'utf8')), loader: 'js' }));
  },
};
