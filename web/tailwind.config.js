// The utility style sheet is built from the classes the templates and page scripts use.
/** @type {import('tailwindcss').Config} */
module.exports = {
  content: ['./templates/**/*.html', './static/js/**/*.js'],
  theme: { extend: {} },
  plugins: [],
};
