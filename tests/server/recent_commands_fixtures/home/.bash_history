ls -la
git status
cd /tmp
echo shared
  
