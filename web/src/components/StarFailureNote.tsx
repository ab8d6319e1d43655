// What a star (a sound's or a folder's) or a favourite folder's name says beside it when its
// change was not saved, and why. It stands until the next such change, a repair of the index,
// or a click on it.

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
