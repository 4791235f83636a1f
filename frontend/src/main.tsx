import { render } from 'preact';
import './styles/app.css';
import { chooseLanguage } from './state/app';
import { startWindow } from './state/nav';
import { startProjects } from './state/projects';
import { startUpdates } from './state/updates';
import { App } from './ui/App';

async function start(): Promise<void> {
  await chooseLanguage(navigator.language);
  const root = document.getElementById('app');
  if (root) render(<App />, root);
  startProjects();
  startUpdates();
  startWindow();
}

void start();
