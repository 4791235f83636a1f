import type { RunProgress } from '../../bridge/types';
import { ProgressBar } from '../../ui/ProgressBar';
import { progressView } from './rules';

/** The phase, the amount and the bar of a running backup. */
export function RunProgressView({ progress }: { progress: RunProgress | undefined }) {
  const v = progressView(progress);
  return (
    <div class="run-progress">
      <div class="run-progress-text">
        <span>{v.label}</span>
        {v.amount && <span class="muted">{v.amount}</span>}
      </div>
      <ProgressBar fraction={v.fraction} label={v.label} />
    </div>
  );
}
