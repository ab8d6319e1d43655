// Shared set-up of the component tests.
import { configure } from "@testing-library/react";
import { vi } from "vitest";

// The suite shares the machine with builds and other suites: a test worker that needs half a
// second of processor can take ten times that in real time. Neither limit below is a speed
// check; each only ends a wait that would otherwise never end.

// A findBy query or waitFor polls until its element shows, and ends as soon as it does; when it
// gives up it prints the page it searched, which says what is missing.
const ELEMENT_WAIT_MS = 15_000;
configure({ asyncUtilTimeout: ELEMENT_WAIT_MS });

// The runner's limit on a whole test only catches a hang, so it stays well above any one wait.
// Were it the nearer of the two, a slow page would fail as a bare "timed out" instead of naming
// what it lacked, and the abandoned test would run on against the next test's page: its
// queries go through the shared document, so it clicks the next test's buttons.
vi.setConfig({ testTimeout: 4 * ELEMENT_WAIT_MS });
