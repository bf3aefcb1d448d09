// Where the browser libraries are served. The page names their folder (under a name tagged
// with their content, so the browser keeps them across reloads); the plain name works too.
export const vendorURL = (rel) => `${document.documentElement.dataset.vendor || '/assets/vendor/'}${rel}`;
