import './main.css';
import { startPage } from './startPage';

startPage(document);
