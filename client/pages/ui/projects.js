// Views of this script register with the shell: Tembra.view(name, (mount, ctx) => ...).
// None are drawn yet.
