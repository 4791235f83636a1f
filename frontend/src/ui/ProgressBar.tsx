/** A bar filled to a fraction (0…1), or an indeterminate one for null. */
export function ProgressBar({ fraction, label }: { fraction: number | null; label: string }) {
  if (fraction === null) {
    return (
      <div class="progress indeterminate" role="progressbar" aria-label={label}>
        <div class="progress-fill" />
      </div>
    );
  }
  const pct = Math.round(Math.min(1, Math.max(0, fraction)) * 100);
  return (
    <div class="progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
      <div class="progress-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}
