// Shown until the search service first answers.

export const APP_NAME = "Sonvex Ornit";

export function StartingScreen() {
  return (
    <main className="sonvex-starting" data-testid="starting-screen">
      <h1 className="sonvex-starting-title">{APP_NAME}</h1>
      <div className="sonvex-starting-line">
        <span className="sonvex-spinner" aria-hidden="true" />
        <span>Starting Sonvex Ornit...</span>
      </div>
    </main>
  );
}
