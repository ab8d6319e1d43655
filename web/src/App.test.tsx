import { render, screen } from "@testing-library/react";
import { App } from "./App";

describe("App", () => {
  it("renders the product name and tagline", () => {
    render(<App />);
    expect(screen.getByRole("heading", { name: "Sonvex Ornit" })).toBeTruthy();
    expect(screen.getByText("semantic sound design tool")).toBeTruthy();
  });
});
