// Every settings panel, registered on import.
import './general.js';
import './workspace.js';
import './rules.js';
import './mcp.js';
import './inference.js';
import './agent.js';
import './planner.js';
import './editor.js';
import './developer.js';
import './shortcuts.js';
import './about.js';
