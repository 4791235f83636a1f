import { api } from '../../bridge/api';
import { notifyError } from '../../state/notices';

/** Opens the project's working copy in the file manager. */
export function openWorkingCopy(projectId: string): void {
  api.ProjectService.OpenStorage(projectId).catch(notifyError);
}
