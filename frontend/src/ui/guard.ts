// One in-flight guard per form: its save and delete (Enter and the buttons alike) run one at a
// time; a failure becomes an error notice; the busy mark is cleared only while the form is open.
import { notifyError } from '../state/notices';

type Flag = { current: boolean };

export async function guarded(
  inFlight: Flag,
  alive: Flag,
  setBusy: (busy: boolean) => void,
  action: () => Promise<void>,
): Promise<void> {
  if (inFlight.current) return;
  inFlight.current = true;
  setBusy(true);
  try {
    await action();
  } catch (e) {
    notifyError(e);
  } finally {
    inFlight.current = false;
    if (alive.current) setBusy(false);
  }
}
