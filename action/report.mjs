// Pure pieces of the GitHub Action: reading the deploy's event stream and writing what the
// runner shows. Nothing here touches the process, the file system or the network.

// Workflow commands read their message up to the end of the line and their properties up to
// the next comma, so outside text is escaped before it goes into either.
export function escapeData(text) {
  return String(text).replace(/%/g, '%25').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
}

export function escapeProperty(text) {
  return escapeData(text).replace(/:/g, '%3A').replace(/,/g, '%2C');
}

// One workflow command line: `::name k=v,k=v::message`.
export function workflowCommand(name, properties, message) {
  const props = Object.entries(properties)
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => `${k}=${escapeProperty(v)}`)
    .join(',');
  return `::${name}${props ? ' ' + props : ''}::${escapeData(message)}`;
}

// Outside text inside Markdown prose: every character that could open markup, a link, an
// HTML tag or an entity is escaped, and line breaks become spaces.
export function escapeMarkdown(text) {
  return String(text)
    .replace(/[\r\n]+/g, ' ')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/([\\`*_[\]#!|~.:])/g, '\\$1');
}

// The app's address as a link when it is a plain web address, otherwise as escaped text.
export function markdownLink(url) {
  const text = String(url);
  if (/^https?:\/\/[A-Za-z0-9.-]+(:\d+)?(\/[A-Za-z0-9._~%\/-]*)?$/.test(text)) {
    return `[${escapeMarkdown(text)}](${text})`;
  }
  return escapeMarkdown(text);
}

// Lines shown verbatim: a fenced block whose fence is longer than any run of backticks inside,
// so no line can close it early.
export function codeBlock(lines) {
  const body = lines.map((l) => String(l).replace(/\r/g, '')).join('\n');
  const longest = Math.max(0, ...(body.match(/`+/g) ?? []).map((run) => run.length));
  const fence = '`'.repeat(Math.max(3, longest + 1));
  return `${fence}text\n${body}\n${fence}`;
}

// A `name=value` entry of $GITHUB_OUTPUT; values with line breaks use a delimiter that cannot
// occur in them.
export function outputEntry(name, value, random = Math.random) {
  const text = value === undefined || value === null ? '' : String(value);
  if (!/[\r\n]/.test(text)) {
    return `${name}=${text}\n`;
  }
  let delimiter;
  do {
    delimiter = `vorlik_${Math.floor(random() * 1e12).toString(36)}`;
  } while (text.includes(delimiter));
  return `${name}<<${delimiter}\n${text}\n${delimiter}\n`;
}

const BUILD_LINES_KEPT = 30;

// The deploy as the events told it: steps with their checks, the build's last lines, the URL
// and the final result.
export class DeployReport {
  constructor() {
    this.steps = [];
    this.buildLines = [];
    this.appLines = [];
    this.url = '';
    this.result = null;
    this.unreadable = 0;
  }

  // Takes one line of standard output; lines that are not events are counted, never trusted.
  addLine(line) {
    if (line.trim() === '') {
      return null;
    }
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      this.unreadable += 1;
      return null;
    }
    if (event === null || typeof event !== 'object' || typeof event.type !== 'string') {
      this.unreadable += 1;
      return null;
    }
    this.add(event);
    return event;
  }

  add(event) {
    switch (event.type) {
      case 'step':
        this.steps.push({ step: event.step, of: event.of, title: String(event.title ?? ''), checks: [] });
        break;
      case 'check': {
        const step = this.steps.find((s) => s.step === event.step) ?? this.steps.at(-1);
        const check = { level: String(event.level ?? ''), text: String(event.text ?? ''), detail: String(event.detail ?? '') };
        if (step) {
          step.checks.push(check);
        } else {
          this.steps.push({ step: event.step, of: undefined, title: '', checks: [check] });
        }
        break;
      }
      case 'build_log':
        this.buildLines.push(String(event.line ?? ''));
        if (this.buildLines.length > BUILD_LINES_KEPT) {
          this.buildLines.shift();
        }
        break;
      case 'app_log':
        this.appLines.push(String(event.line ?? ''));
        if (this.appLines.length > BUILD_LINES_KEPT) {
          this.appLines.shift();
        }
        break;
      case 'url':
        this.url = String(event.url ?? '');
        break;
      case 'result':
        this.result = event;
        if (event.url) {
          this.url = String(event.url);
        }
        break;
      default:
        break;
    }
  }

  get outcome() {
    return this.result?.outcome ?? 'failed';
  }
}

function stepTitle(step) {
  const number = step.of ? `${step.step}/${step.of}` : `${step.step ?? ''}`;
  return step.title ? `Step ${number}: ${step.title}` : `Step ${number}`;
}

// The annotations the run leaves on the workflow: warnings and failures of the checks, and
// for a deploy that did not go live, its error and known cause.
export function annotations(report, exitCode) {
  const lines = [];
  for (const step of report.steps) {
    for (const check of step.checks) {
      const message = check.detail ? `${check.text}\n${check.detail}` : check.text;
      if (check.level === 'warn') {
        lines.push(workflowCommand('warning', { title: stepTitle(step) }, message));
      } else if (check.level === 'fail') {
        lines.push(workflowCommand('error', { title: stepTitle(step) }, message));
      }
    }
  }
  if (exitCode !== 0) {
    const r = report.result ?? {};
    const error = r.error ? String(r.error) : `vorlik deploy ended with exit status ${exitCode}`;
    lines.push(workflowCommand('error', { title: `Deploy ${report.outcome}` }, error));
    if (r.cause) {
      lines.push(workflowCommand('error', { title: 'Known cause' }, String(r.cause)));
    }
  }
  return lines;
}

const MARK = { ok: '✅', fixed: '🔧', warn: '⚠️', fail: '❌', note: 'ℹ️' };

// The step summary in Markdown: outcome, URL, each step with its checks, and on failure the
// known cause and the build's last lines.
export function renderSummary(report, exitCode, heading = 'vorlik deploy') {
  const r = report.result ?? {};
  const out = [`## ${escapeMarkdown(heading)}: ${escapeMarkdown(report.outcome)}`, ''];
  out.push(`- Outcome: \`${report.outcome.replace(/`/g, '')}\` (exit status ${exitCode})`);
  if (report.url) {
    out.push(`- URL: ${markdownLink(report.url)}`);
  }
  if (r.app_id) {
    out.push(`- App: ${escapeMarkdown(r.name ?? '')} (${escapeMarkdown(r.app_id)})`);
  }
  if (exitCode !== 0 && r.error) {
    out.push(`- Error: ${escapeMarkdown(r.error)}`);
  }
  if (exitCode !== 0 && r.cause) {
    out.push(`- Known cause: ${escapeMarkdown(r.cause)}`);
  }
  if (exitCode !== 0 && r.next) {
    out.push(`- Next: ${escapeMarkdown(r.next)}`);
  }
  out.push('');
  for (const step of report.steps) {
    out.push(`### ${escapeMarkdown(stepTitle(step))}`);
    for (const check of step.checks) {
      const mark = MARK[check.level] ?? '•';
      const detail = check.detail ? ` — ${escapeMarkdown(check.detail)}` : '';
      out.push(`- ${mark} ${escapeMarkdown(check.text)}${detail}`);
    }
    out.push('');
  }
  if (exitCode !== 0 && report.buildLines.length > 0) {
    out.push('### Last build lines', '', codeBlock(report.buildLines), '');
  }
  if (exitCode !== 0 && report.appLines.length > 0) {
    out.push('### Last app lines', '', codeBlock(report.appLines), '');
  }
  return out.join('\n') + '\n';
}

export const COMMENT_MARKER = '<!-- vorlik-preview -->';

// The pull request's comment: found again by its hidden marker on the next run.
export function renderComment({ report, exitCode, app, sha, closed = false }) {
  const lines = [COMMENT_MARKER, `### vorlik preview: ${escapeMarkdown(app)}`, ''];
  if (closed) {
    lines.push('The pull request is closed and its preview app was removed.');
    return lines.join('\n') + '\n';
  }
  const r = report?.result ?? {};
  lines.push(`- Outcome: \`${(report?.outcome ?? 'failed').replace(/`/g, '')}\``);
  if (report?.url) {
    lines.push(`- URL: ${markdownLink(report.url)}`);
  }
  if (sha) {
    lines.push(`- Commit: ${escapeMarkdown(sha)}`);
  }
  if (exitCode !== 0) {
    if (r.error) {
      lines.push(`- Error: ${escapeMarkdown(r.error)}`);
    }
    if (r.cause) {
      lines.push(`- Known cause: ${escapeMarkdown(r.cause)}`);
    }
  }
  return lines.join('\n') + '\n';
}

// The preview app's name: the base name and the pull request's number, cut to what the
// control plane takes for a name.
export function previewAppName(base, number) {
  const cleaned = String(base).toLowerCase().replace(/[^a-z0-9-]+/g, '-').replace(/^-+|-+$/g, '');
  if (!cleaned) {
    throw new Error('the preview needs an app name: set the action\'s "app" input');
  }
  if (!Number.isInteger(number) || number <= 0) {
    throw new Error('this event carries no pull request number');
  }
  return `${cleaned}-pr-${number}`;
}

// Reads the action's inputs as the runner passes them (INPUT_<NAME>).
export function readInputs(env) {
  const get = (name, fallback = '') => {
    const value = env[`INPUT_${name.toUpperCase().replace(/-/g, '_')}`];
    return value === undefined || value.trim() === '' ? fallback : value.trim();
  };
  const mode = get('mode', 'deploy');
  if (!['deploy', 'preview', 'cleanup'].includes(mode)) {
    throw new Error(`unknown mode "${mode}": use deploy, preview or cleanup`);
  }
  const strict = get('strict', 'true').toLowerCase();
  if (!['true', 'false'].includes(strict)) {
    throw new Error(`strict must be true or false, not "${strict}"`);
  }
  const health = get('health');
  if (health && (!health.startsWith('/') || /[\x00-\x1f\x7f]/.test(health))) {
    throw new Error('health must be a path starting with /');
  }
  const timeout = get('timeout');
  if (timeout && !/^(\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+$/.test(timeout)) {
    throw new Error(`timeout "${timeout}" is not a duration such as 90s or 10m`);
  }
  const version = get('version');
  if (version && !/^[0-9A-Za-z.+-]+$/.test(version)) {
    throw new Error(`version "${version}" is not a release number`);
  }
  return {
    mode,
    path: get('path', '.'),
    app: get('app'),
    version,
    apiUrl: get('api-url'),
    token: env.INPUT_TOKEN ?? '',
    health,
    timeout,
    strict: strict === 'true',
    githubToken: get('github-token'),
  };
}

// The deploy's words: never the token, which travels in the environment.
export function deployArgs(inputs, name) {
  const args = ['deploy', '-events'];
  if (inputs.strict) {
    args.push('-strict');
  }
  if (inputs.health) {
    args.push('-health', inputs.health);
  }
  if (inputs.timeout) {
    args.push('-timeout', inputs.timeout);
  }
  if (name) {
    args.push('-name', name);
  }
  return args;
}
