// Shared set-up of the component tests.
import { configure } from "@testing-library/react";

// A findBy query polls until its element shows; on a machine busy with other builds a first
// render can take longer than the library's 1 s default. The wait ends as soon as the element
// shows, so passing tests take no longer.
configure({ asyncUtilTimeout: 5000 });
