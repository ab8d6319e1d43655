// What a sound's star says beside it when its change was not saved, and why. It stands until
// the next star change, a repair of the index, or a click on it.

export function StarFailureNote({ text, side, onClose }: { text: string; side: "above" | "below"; onClose?: () => void }) {
  return (
    <span
      className={"sonvex-star-failure is-" + side}
      role="alert"
      // The row under it takes no press from it.
      data-row-button=""
      title="Click to close"
      onClick={(e) => {
        e.stopPropagation();
        onClose?.();
      }}
    >
      {text}
    </span>
  );
}
