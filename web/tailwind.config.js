// The utility style sheet is built from the classes the templates and page scripts use.
const defaultTheme = require('tailwindcss/defaultTheme');

/** @type {import('tailwindcss').Config} */
module.exports = {
  content: ['./templates/**/*.html', './static/js/**/*.js'],
  theme: {
    extend: {
      // The default stack with var(--qv-ui-font, system-ui) in place of its leading
      // ui-sans-serif and system-ui (where an engine knows ui-sans-serif, it is the face of
      // system-ui). Browsers leave --qv-ui-font unset: system-ui. The desktop's window sets it to
      // the family WebKitGTK takes system-ui for (GTK's font setting): the same face, which
      // WebKitGTK looks up once by its name but anew for every text style as system-ui (a third
      // of the inbox's first layout).
      fontFamily: {
        sans: ['var(--qv-ui-font, system-ui)'].concat(
          defaultTheme.fontFamily.sans.filter((f) => f !== 'ui-sans-serif' && f !== 'system-ui')),
      },
    },
  },
  plugins: [],
};
