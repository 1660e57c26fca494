// A classic script from the page's own origin: runs before the inline script below it, so it
// sees that script's refusal.
document.addEventListener('securitypolicyviolation', (event) => {
  console.log('policy refused ' + event.effectiveDirective);
});
