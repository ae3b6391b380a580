// The utility style sheet is built from the classes the templates and page scripts use.
const defaultTheme = require('tailwindcss/defaultTheme');

/** @type {import('tailwindcss').Config} */
module.exports = {
  content: ['./templates/**/*.html', './static/js/**/*.js'],
  theme: {
    extend: {
      // The default stack without its leading ui-sans-serif: where an engine knows that name it
      // is the same face as system-ui, and where it does not (WebKitGTK, the desktop's window)
      // every text style first looked it up as a family and found nothing, a fifth of the
      // first page's layout.
      fontFamily: { sans: defaultTheme.fontFamily.sans.filter((f) => f !== 'ui-sans-serif') },
    },
  },
  plugins: [],
};
