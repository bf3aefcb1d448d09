// Small line icons, built as SVG elements from fixed path data.
const PATHS = {
  folder: 'M2.5 4.5h4l1.5 1.5h5.5v6.5h-11z',
  folderOpen: 'M2.5 4.5h4l1.5 1.5h5v1.5M2.5 4.5v8h10l1.5-5h-10l-1.5 5',
  file: 'M4 2.5h5l3 3v8H4zM9 2.5v3h3',
};

export function icon(name, className = 'icon') {
  const NS = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(NS, 'path');
  path.setAttribute('d', PATHS[name]);
  svg.appendChild(path);
  return svg;
}
