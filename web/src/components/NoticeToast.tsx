// The root's single toast: green for a success, orange-edged otherwise.

export interface Notice {
  message: string;
  ok: boolean;
}

export function NoticeToast({ notice }: { notice: Notice | null }) {
  if (!notice) return null;
  return (
    <div className={"sonvex-toast" + (notice.ok ? " is-ok" : " is-failure")} role="status">
      {notice.message}
    </div>
  );
}
