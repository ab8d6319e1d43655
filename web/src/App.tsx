export function App() {
  return (
    <main className="app-shell">
      <h1 className="app-title">Sonvex Ornit</h1>
      <p className="app-tagline">semantic sound design tool</p>
    </main>
  );
}
